#include "platform/webhost/gtk_host.h"

#include "platform/log/log.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

// The indicator library marks its GTK 3 API as deprecated in favour of a
// newer one that Debian 12 does not ship.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <utility>

namespace corvelin::webhost {
namespace {

constexpr char const* app_scheme = "app";
constexpr char const* asset_scheme = "asset";
constexpr char const* app_prefix = "app://localhost/";

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

GPtr<GdkPixbuf> pixbuf_of(IconPixels const& icon)
{
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return nullptr;
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4);
    g_bytes_unref(bytes);
    return GPtr<GdkPixbuf>(pixbuf);
}

void run_and_free(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

gboolean run_posted(gpointer data)
{
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

class GtkHost;

struct Window {
    GtkHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Every frame of a page sees the message channel, but only the top frame
    // gets the script that puts this before each message; the channel takes
    // nothing without it, so a subframe cannot post in the page's name.
    std::string bridge_token;
    // Shown once its page has loaded (or the wait is over); 0 when not waiting.
    guint show_timer = 0;
    bool present_when_shown = false;
    // Its document has arrived; what the page still loads comes beside the deferred pages.
    bool committed = false;
    // A page that starts when the visible windows' documents have arrived.
    std::string deferred_uri;
};

std::string new_bridge_token()
{
    std::random_device source;
    constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i)
        token += hex[source() & 0xf];
    return token;
}

// Run in the top frame only, before the page's own scripts: every message
// posted there carries the window's token.
std::string token_script(std::string const& channel, std::string const& token)
{
    return "(function () {\n"
           "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
           "  var channel = handlers && handlers['" +
           channel +
           "'];\n"
           "  if (!channel) return;\n"
           "  var post = channel.postMessage.bind(channel);\n"
           "  Object.defineProperty(channel, 'postMessage', {\n"
           "    value: function (message) { return post('" +
           token +
           "\\n' + message); },\n"
           "    writable: false, configurable: false\n"
           "  });\n"
           "})();\n";
}

// A held reply of the page's promise. Released on the event-loop thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

class GtkHost final : public WindowHost {
public:
    GtkHost(HostSettings settings, HostDelegate& delegate)
        : m_settings(std::move(settings)), m_delegate(delegate), m_loop_thread(std::this_thread::get_id())
    {
        auto* data_manager =
            webkit_website_data_manager_new("base-data-directory", m_settings.web_data.c_str(),
                                            "base-cache-directory", m_settings.web_cache.c_str(), nullptr);
        m_context = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        webkit_web_context_register_uri_scheme(m_context, app_scheme, &GtkHost::on_scheme_request, this,
                                               nullptr);
        webkit_web_context_register_uri_scheme(m_context, asset_scheme, &GtkHost::on_scheme_request, this,
                                               nullptr);
        // Secure and CORS-enabled, but not "local": a local scheme breaks
        // same-origin fetch and history.pushState.
        auto* security = webkit_web_context_get_security_manager(m_context);
        for (auto const* scheme : {app_scheme, asset_scheme}) {
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        }
        m_window_icon = pixbuf_of(m_settings.window_icon);
    }

    ~GtkHost() override
    {
        for (auto& [label, window] : m_windows) {
            if (window->show_timer)
                g_source_remove(window->show_timer);
            g_signal_handlers_disconnect_by_data(window->window, window.get());
        }
        if (m_indicator)
            g_object_unref(m_indicator);
        if (m_context)
            g_object_unref(m_context);
    }

    bool create_window(WindowConfig const& config) override
    {
        if (has_window(config.label))
            return false;
        auto window = std::make_unique<Window>();
        window->host = this;
        window->label = config.label;

        window->content = webkit_user_content_manager_new();
        window->bridge_token = new_bridge_token();
        auto* token = webkit_user_script_new(token_script(m_settings.channel, window->bridge_token).c_str(),
                                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->content, token);
        webkit_user_script_unref(token);
        auto* script =
            webkit_user_script_new(m_settings.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            window->content, m_settings.channel.c_str(), nullptr);
        auto signal = "script-message-with-reply-received::" + m_settings.channel;
        g_signal_connect(window->content, signal.c_str(), G_CALLBACK(&GtkHost::on_script_message),
                         window.get());

        window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                                    "user-content-manager", window->content, nullptr));
        g_object_unref(window->content); // the view holds it now
        auto* settings = webkit_web_view_get_settings(window->view);
        webkit_settings_set_enable_developer_extras(settings,
                                                    m_settings.developer_tools == DeveloperTools::On);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (config.rendering == Rendering::Software)
            webkit_settings_set_hardware_acceleration_policy(settings,
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), window.get());
        g_signal_connect(window->view, "create", G_CALLBACK(&GtkHost::on_create), window.get());
        g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&GtkHost::on_process_ended),
                         window.get());
        if (m_settings.context_menu == ContextMenu::Blocked)
            g_signal_connect(window->view, "context-menu", G_CALLBACK(&GtkHost::on_context_menu), nullptr);
        if (config.background) {
            GdkRGBA colour{config.background->red / 255.0, config.background->green / 255.0,
                           config.background->blue / 255.0, config.background->alpha / 255.0};
            webkit_web_view_set_background_color(window->view, &colour);
        }

        window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* gtk_window = GTK_WINDOW(window->window);
        gtk_window_set_title(gtk_window, config.title.value_or(m_settings.default_title).c_str());
        gtk_window_set_default_size(gtk_window, config.size.width, config.size.height);
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_size) {
            geometry.min_width = config.min_size->width;
            geometry.min_height = config.min_size->height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_size) {
            geometry.max_width = config.max_size->width;
            geometry.max_height = config.max_size->height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints)
            gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        if (!config.resizable) {
            // A window that cannot be resized takes its content's size, so the
            // content asks for the configured one.
            gtk_widget_set_size_request(GTK_WIDGET(window->view), config.size.width, config.size.height);
        }
        gtk_window_set_resizable(gtk_window, config.resizable);
        gtk_window_set_decorated(gtk_window, config.decorations);
        gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar);
        gtk_window_set_keep_above(gtk_window, config.always_on_top);
        gtk_window_set_accept_focus(gtk_window, TRUE);
        if (config.center)
            gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        if (m_window_icon)
            gtk_window_set_icon(gtk_window, m_window_icon.get());
        gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
        g_signal_connect(window->window, "delete-event", G_CALLBACK(&GtkHost::on_delete), window.get());
        g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkHost::on_destroy), window.get());

        std::string page = config.url;
        while (!page.empty() && page.front() == '/')
            page.erase(page.begin());
        auto uri = app_prefix + page;
        gtk_widget_show(GTK_WIDGET(window->view));

        auto* raw = window.get();
        m_windows.emplace(config.label, std::move(window));
        if (config.visible) {
            raw->present_when_shown = config.focus;
            raw->show_timer = g_timeout_add(static_cast<guint>(m_settings.page_wait.count()),
                                            &GtkHost::on_page_wait_over, raw);
            g_signal_connect(raw->view, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), raw);
            webkit_web_view_load_uri(raw->view, uri.c_str());
        } else if (page_waiting()) {
            // The empty page starts the view's web process now, beside the
            // visible window's; only the page itself waits.
            raw->deferred_uri = uri;
            webkit_web_view_load_uri(raw->view, "about:blank");
        } else {
            webkit_web_view_load_uri(raw->view, uri.c_str());
        }
        return true;
    }

    bool has_window(std::string_view label) const override
    {
        return m_windows.find(label) != m_windows.end();
    }

    std::vector<std::string> window_labels() const override
    {
        std::vector<std::string> labels;
        for (auto const& [label, window] : m_windows)
            labels.push_back(label);
        return labels;
    }

    void show(std::string_view label) override
    {
        if (auto* window = find(label)) {
            stop_waiting(*window);
            gtk_widget_show(window->window);
        }
    }

    void hide(std::string_view label) override
    {
        if (auto* window = find(label)) {
            stop_waiting(*window);
            gtk_widget_hide(window->window);
        }
    }

    void focus(std::string_view label) override
    {
        if (auto* window = find(label))
            gtk_window_present(GTK_WINDOW(window->window));
    }

    void close(std::string_view label) override
    {
        if (auto* window = find(label))
            gtk_widget_destroy(window->window);
    }

    void request_close(std::string_view label) override
    {
        if (auto* window = find(label))
            gtk_window_close(GTK_WINDOW(window->window));
    }

    std::optional<WindowState> state(std::string_view label) const override
    {
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return std::nullopt;
        auto* gtk_window = GTK_WINDOW(it->second->window);
        WindowState state;
        state.visible = gtk_widget_get_visible(it->second->window);
        gtk_window_get_size(gtk_window, &state.size.width, &state.size.height);
        state.decorated = gtk_window_get_decorated(gtk_window);
        state.resizable = gtk_window_get_resizable(gtk_window);
        state.focused = gtk_window_is_active(gtk_window);
        state.maximized = gtk_window_is_maximized(gtk_window);
        if (auto* gdk_window = gtk_widget_get_window(it->second->window)) {
            auto const flags = gdk_window_get_state(gdk_window);
            state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
            state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        }
        auto const* uri = webkit_web_view_get_uri(it->second->view);
        state.uri = uri ? uri : "";
        return state;
    }

    void resize(std::string_view label, Size size) override
    {
        if (auto* window = find(label))
            gtk_window_resize(GTK_WINDOW(window->window), size.width, size.height);
    }

    void apply(std::string_view label, WindowAction action) override
    {
        auto* window = find(label);
        if (!window)
            return;
        auto* gtk_window = GTK_WINDOW(window->window);
        switch (action) {
        case WindowAction::Minimize:
            gtk_window_iconify(gtk_window);
            break;
        case WindowAction::Maximize:
            gtk_window_maximize(gtk_window);
            break;
        case WindowAction::Unmaximize:
            gtk_window_unmaximize(gtk_window);
            break;
        case WindowAction::EnterFullscreen:
            gtk_window_fullscreen(gtk_window);
            break;
        case WindowAction::LeaveFullscreen:
            gtk_window_unfullscreen(gtk_window);
            break;
        case WindowAction::StartDragging: {
            // The page's mousedown reaches us as a script message, not as a GDK
            // event, so the move starts from where the pointer is now.
            auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
            auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer)
                break;
            int x = 0;
            int y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
            break;
        }
        }
    }

    void run_script(std::string_view label, std::string script) override
    {
        if (auto* window = find(label))
            webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    }

    void evaluate(std::string_view label, std::string body,
                  std::function<void(bool, std::string)> done) override
    {
        auto* window = find(label);
        if (!window) {
            done(false, "no such window");
            return;
        }
        auto* callback = new std::function<void(bool, std::string)>(std::move(done));
        webkit_web_view_call_async_javascript_function(window->view, body.c_str(),
                                                       static_cast<gssize>(body.size()), nullptr, nullptr,
                                                       nullptr, nullptr, &GtkHost::on_evaluated, callback);
    }

    bool create_tray(std::string const& id, IconPixels const& icon) override
    {
        auto pixbuf = pixbuf_of(icon);
        if (!pixbuf)
            return false;
        // The indicator takes an icon by name from a folder, so the image goes to a private file.
        auto icon_name = m_settings.app_id + "-tray";
        auto file = m_settings.runtime / (icon_name + ".png");
        GError* error = nullptr;
        if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
            log::warn(log::target::host, std::string("tray icon image not written: ") + error->message);
            g_clear_error(&error);
            return false;
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        m_indicator = app_indicator_new_with_path(m_settings.app_id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  m_settings.runtime.c_str());
        if (!m_indicator)
            return false;
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
        // The indicator shows only with a menu; an empty one until the setup step attaches its own.
        m_menu = gtk_menu_new();
        app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
#pragma GCC diagnostic pop
        m_tray_id = id;
        return true;
    }

    bool has_tray(std::string_view id) const override
    {
        return m_indicator && m_tray_id == id;
    }

    bool set_tray_menu(std::string_view id, std::vector<TrayMenuItem> const& items) override
    {
        if (!has_tray(id))
            return false;
        auto* menu = gtk_menu_new();
        m_items.clear();
        for (auto const& item : items) {
            auto* widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), "corvelin-item-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(&GtkHost::on_menu_item), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
            m_items[item.id] = widget;
        }
        gtk_widget_show_all(menu);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        app_indicator_set_menu(m_indicator, GTK_MENU(menu));
#pragma GCC diagnostic pop
        m_menu = menu;
        return true;
    }

    bool activate_tray_item(std::string_view id, std::string_view item_id) override
    {
        if (!has_tray(id))
            return false;
        auto it = m_items.find(item_id);
        if (it == m_items.end())
            return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
        return true;
    }

    void popup_menu(std::string_view label, std::vector<ContextMenuItem> const& items,
                    std::function<void(std::optional<std::string>)> done) override
    {
        if (m_context_menu)
            gtk_menu_shell_deactivate(GTK_MENU_SHELL(m_context_menu->menu));
        auto* window = find(label);
        auto* gdk_window = window ? gtk_widget_get_window(GTK_WIDGET(window->view)) : nullptr;
        if (!gdk_window || !gtk_widget_get_visible(window->window) || items.empty()) {
            done(std::nullopt);
            return;
        }
        auto open = std::make_shared<OpenMenu>();
        open->host = this;
        open->done = std::move(done);
        open->menu = build_context_menu(items, *open);
        gtk_menu_attach_to_widget(GTK_MENU(open->menu), GTK_WIDGET(window->view), nullptr);
        g_signal_connect(open->menu, "deactivate", G_CALLBACK(&GtkHost::on_context_menu_closed), this);
        m_context_menu = open;

        // The click reached the page, not GTK, so there is no trigger event: the
        // menu goes where the pointer is now.
        GdkRectangle at{0, 0, 1, 1};
        auto* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
        if (auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
            gdk_window_get_device_position(gdk_window, pointer, &at.x, &at.y, nullptr);
        gtk_widget_show_all(open->menu);
        gtk_menu_popup_at_rect(GTK_MENU(open->menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    bool choose_menu_item(std::string_view id) override
    {
        if (!m_context_menu)
            return false;
        auto it = m_context_menu->items.find(id);
        if (it == m_context_menu->items.end() || !gtk_widget_is_sensitive(it->second))
            return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(m_context_menu->menu));
        return true;
    }

    void post(std::function<void()> task) override
    {
        // Always queued, never run inline, so a caller on the loop thread is not re-entered.
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(task)),
                        &run_and_free);
    }

    bool on_loop_thread() const override
    {
        return std::this_thread::get_id() == m_loop_thread;
    }

    int run() override
    {
        gtk_main();
        return m_exit_code.load();
    }

    void quit(int code) override
    {
        m_exit_code.store(code);
        post([] { gtk_main_quit(); });
    }

private:
    struct OpenMenu {
        GtkHost* host = nullptr;
        GtkWidget* menu = nullptr;
        std::function<void(std::optional<std::string>)> done;
        std::optional<std::string> chosen;
        std::map<std::string, GtkWidget*, std::less<>> items; // enabled or not, by id
    };

    GtkWidget* build_context_menu(std::vector<ContextMenuItem> const& items, OpenMenu& open)
    {
        auto* menu = gtk_menu_new();
        for (auto const& item : items) {
            GtkWidget* widget = nullptr;
            if (item.separator) {
                widget = gtk_separator_menu_item_new();
            } else {
                widget = gtk_menu_item_new_with_label(item.text.c_str());
                gtk_widget_set_sensitive(widget, item.enabled);
                if (!item.items.empty()) {
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_context_menu(item.items, open));
                } else {
                    g_object_set_data_full(G_OBJECT(widget), "corvelin-item-id", g_strdup(item.id.c_str()),
                                           g_free);
                    // The menu record outlives the click: the answer holds it.
                    g_signal_connect(widget, "activate", G_CALLBACK(&GtkHost::on_context_menu_item), &open);
                    open.items[item.id] = widget;
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        return menu;
    }

    static void on_context_menu_item(GtkMenuItem* item, gpointer user)
    {
        auto* open = static_cast<OpenMenu*>(user);
        if (auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "corvelin-item-id")))
            open->chosen = id;
    }

    static void on_context_menu_closed(GtkMenuShell* menu, gpointer user)
    {
        auto* host = static_cast<GtkHost*>(user);
        auto open = host->m_context_menu;
        if (!open || open->menu != GTK_WIDGET(menu))
            return;
        host->m_context_menu.reset();
        // GTK closes the menu before it activates the clicked item, so the
        // answer waits until the loop is idle again.
        host->post([open] {
            open->done(open->chosen);
            gtk_widget_destroy(open->menu);
        });
    }

    bool page_waiting() const
    {
        for (auto const& [label, window] : m_windows)
            if (window->show_timer && !window->committed)
                return true;
        return false;
    }

    void start_deferred_pages()
    {
        if (page_waiting())
            return;
        for (auto& [label, other] : m_windows)
            if (!other->deferred_uri.empty())
                webkit_web_view_load_uri(other->view, std::exchange(other->deferred_uri, {}).c_str());
    }

    // Ends a visible window's wait for its page without showing it; the pages
    // that waited for it start once no other visible window waits.
    void stop_waiting(Window& window)
    {
        if (!window.show_timer)
            return;
        g_source_remove(window.show_timer);
        window.show_timer = 0;
        g_signal_handlers_disconnect_by_func(window.view,
                                             reinterpret_cast<gpointer>(&GtkHost::on_load_changed), &window);
        start_deferred_pages();
    }

    // The page is there (or will not come): the window appears now.
    void show_waiting(Window& window)
    {
        if (!window.show_timer)
            return;
        stop_waiting(window);
        gtk_widget_show(window.window);
        if (window.present_when_shown)
            gtk_window_present(GTK_WINDOW(window.window));
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        // The waiting page's document is in: the deferred pages need not wait for the rest of it.
        if (event == WEBKIT_LOAD_COMMITTED) {
            window->committed = true;
            window->host->start_deferred_pages();
        }
        // A failed load ends with "finished" too.
        if (event == WEBKIT_LOAD_FINISHED)
            window->host->show_waiting(*window);
    }

    static gboolean on_page_wait_over(gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        log::info(log::target::host, "the page of " + window->label + " is slow; showing the window");
        window->host->show_waiting(*window);
        return G_SOURCE_REMOVE;
    }

    Window* find(std::string_view label) const
    {
        auto it = m_windows.find(label);
        return it == m_windows.end() ? nullptr : it->second.get();
    }

    void release_reply(PendingReply* pending)
    {
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
        delete pending;
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        auto* host = window->host;
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "the bridge posts text only");
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        auto const prefix = window->bridge_token + "\n";
        if (message.compare(0, prefix.size(), prefix) != 0) {
            webkit_script_message_reply_return_error_message(
                reply, "the bridge takes messages from the top frame only");
            return TRUE;
        }
        message.erase(0, prefix.size());

        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
        // Whichever thread drops the last copy, the reply is released on the loop thread.
        std::shared_ptr<PendingReply> held(
            pending, [host](PendingReply* p) { host->post([host, p] { host->release_reply(p); }); });
        auto const* uri = webkit_web_view_get_uri(window->view);
        host->m_delegate.on_page_message(
            window->label, uri ? uri : "", std::move(message), [host, held](std::string reply_text) {
                host->post([held, reply_text = std::move(reply_text)] {
                    auto* answer = jsc_value_new_string(held->context, reply_text.c_str());
                    webkit_script_message_reply_return_value(held->reply, answer);
                    g_object_unref(answer);
                });
            });
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* host = static_cast<GtkHost*>(data);
        std::string scheme = webkit_uri_scheme_request_get_scheme(request);
        GError* error = nullptr;
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, &error);
        SchemeResponse response;
        if (!uri || g_strcmp0(g_uri_get_host(uri), "localhost") != 0) {
            g_clear_error(&error);
            response.status = 404;
            response.content_type = "text/plain; charset=utf-8";
        } else {
            std::string path = g_uri_get_path(uri);
            response =
                scheme == app_scheme ? host->m_delegate.serve_page(path) : host->m_delegate.serve_file(path);
        }
        if (uri)
            g_uri_unref(uri);
        finish(request, std::move(response));
    }

    static void finish(WebKitURISchemeRequest* request, SchemeResponse response)
    {
        GInputStream* stream = nullptr;
        gint64 length = 0;
        if (response.file) {
            GFile* file = g_file_new_for_path(response.file->c_str());
            GError* error = nullptr;
            auto* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE,
                                           nullptr, &error);
            auto* input = info ? g_file_read(file, nullptr, &error) : nullptr;
            if (input) {
                length = g_file_info_get_size(info);
                stream = G_INPUT_STREAM(input);
            } else {
                response.status = 404;
            }
            g_clear_error(&error);
            if (info)
                g_object_unref(info);
            g_object_unref(file);
        }
        if (!stream) {
            auto* bytes = g_bytes_new(response.body.data(), response.body.size());
            length = static_cast<gint64>(response.body.size());
            stream = g_memory_input_stream_new_from_bytes(bytes);
            g_bytes_unref(bytes);
        }
        auto* answer = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
        // The page's fetch sees a content type only when it is among the headers too.
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        for (auto const& [name, value] : response.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            log::info(log::target::host, "refused a new window from the page of " + window->label);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto const* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view uri = target ? target : "";
        if (uri.starts_with(app_prefix) || uri == "about:blank" || uri.starts_with("about:srcdoc"))
            return FALSE;
        log::info(log::target::host, "refused navigation of " + window->label + " away from the app");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        return nullptr;
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer)
    {
        return TRUE;
    }

    static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        log::error(log::target::host, "web process of " + window->label + " ended (" +
                                          std::to_string(static_cast<int>(reason)) + ")");
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        return window->host->m_delegate.on_close_requested(window->label) == CloseDecision::Keep;
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* window = static_cast<Window*>(data);
        auto* host = window->host;
        std::string label = window->label;
        host->stop_waiting(*window);
        g_signal_handlers_disconnect_by_data(window->content, window);
        g_signal_handlers_disconnect_by_data(window->view, window);
        host->m_windows.erase(label); // window is gone from here on
        host->m_delegate.on_window_destroyed(label);
    }

    static void on_menu_item(GtkMenuItem* item, gpointer data)
    {
        auto* host = static_cast<GtkHost*>(data);
        auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "corvelin-item-id"));
        host->m_delegate.on_tray_menu_item(id ? id : "");
    }

    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<std::function<void(bool, std::string)>> done(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* error = nullptr;
        auto* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            std::string message = error ? error->message : "script failed";
            g_clear_error(&error);
            (*done)(false, message);
            return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(true, text);
    }

    HostSettings m_settings;
    HostDelegate& m_delegate;
    std::thread::id m_loop_thread;
    std::atomic<int> m_exit_code{0};
    WebKitWebContext* m_context = nullptr;
    GPtr<GdkPixbuf> m_window_icon;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
    std::shared_ptr<OpenMenu> m_context_menu; // the one open context menu
    AppIndicator* m_indicator = nullptr;
    GtkWidget* m_menu = nullptr;
    std::string m_tray_id;
    std::map<std::string, GtkWidget*, std::less<>> m_items;
};

} // namespace

std::variant<std::unique_ptr<WindowHost>, HostError> create_gtk_host(HostSettings settings,
                                                                     HostDelegate& delegate)
{
    if (!gtk_init_check(nullptr, nullptr))
        return HostError{"cannot open the display"};
    return std::unique_ptr<WindowHost>(new GtkHost(std::move(settings), delegate));
}

} // namespace corvelin::webhost
