/*
 * Builds and runs the host's windows: each Window record pairs a GTK toplevel with a WebKit web
 * view and its user content manager, and m_windows owns it by label. create_window wires the
 * bridge scripts, the message channel and the view's policy, crash, close and paint signals, then
 * loads the app page, holding back a hidden window's page while page_waiting() holds. Every other
 * method looks the label up with find and does nothing, or answers false or nullopt, when it is
 * missing. A window leaves m_windows only in on_destroy, whichever path destroyed its toplevel.
 */
#include "platform/webhost/gtk_host_internal.h"

#include "platform/log/log.h"

#include <utility>

namespace corvelin::webhost {

bool GtkHost::create_window(WindowConfig const& config)
{
    // A taken label is refused before anything is allocated, so the existing window is left
    // untouched.
    if (has_window(config.label))
        return false;
    auto window = std::make_unique<Window>();
    window->host = this;
    window->label = config.label;

    window->content = webkit_user_content_manager_new();
    // Each window gets its own bridge token, baked into a script that is added ahead of the init
    // script and injected into the top frame at document start.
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
    // The handler with reply is registered under the channel name, and the signal is connected
    // with that name as its detail, so only this channel's messages reach on_script_message, with
    // this Window as data.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        window->content, m_settings.channel.c_str(), nullptr);
    auto signal = "script-message-with-reply-received::" + m_settings.channel;
    g_signal_connect(window->content, signal.c_str(), G_CALLBACK(&GtkHost::on_script_message), window.get());

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                                "user-content-manager", window->content, nullptr));
    g_object_unref(window->content); // the view holds it now
    auto* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_developer_extras(settings, m_settings.developer_tools == DeveloperTools::On);
    // Pages cannot open windows on their own; new-window actions are also refused in
    // on_decide_policy, and on_create builds no view.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (config.rendering == Rendering::Software)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(&GtkHost::on_create), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&GtkHost::on_process_ended),
                     window.get());
    // on_context_menu answers TRUE, which suppresses WebKit's own menu; without Blocked, the
    // default menu shows.
    if (m_settings.context_menu == ContextMenu::Blocked)
        g_signal_connect(window->view, "context-menu", G_CALLBACK(&GtkHost::on_context_menu), nullptr);
    if (config.background) {
        // Channels go from 0–255 to GdkRGBA's 0.0–1.0; for example red 128 becomes about 0.502 and
        // alpha 255 becomes 1.0.
        GdkRGBA colour{config.background->red / 255.0, config.background->green / 255.0,
                       config.background->blue / 255.0, config.background->alpha / 255.0};
        webkit_web_view_set_background_color(window->view, &colour);
    }

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* gtk_window = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk_window, config.title.value_or(m_settings.default_title).c_str());
    gtk_window_set_default_size(gtk_window, config.size.width, config.size.height);
    // GDK reads only the geometry fields whose flags are set in hints, so a missing min or max
    // size stays unused, and with neither set no hints are applied.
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

    // Leading slashes are stripped so the page joins app_prefix only once; "//index.html" becomes
    // "index.html", and an empty url leaves app_prefix alone.
    std::string page = config.url;
    while (!page.empty() && page.front() == '/')
        page.erase(page.begin());
    auto uri = app_prefix + page;
    // Only the view is shown here; the toplevel stays hidden for now.
    gtk_widget_show(GTK_WIDGET(window->view));

    // The raw pointer is taken before the move empties the unique_ptr; the Window keeps its
    // address inside the map, so the signal data pointers stay valid until on_destroy erases it.
    auto* raw = window.get();
    m_windows.emplace(config.label, std::move(window));
    // A visible window waits on its page: on_load_changed watches the load, and the page_wait
    // timer runs on_page_wait_over if the load is slow; present_when_shown carries the focus
    // setting.
    if (config.visible) {
        raw->present_when_shown = config.focus;
        raw->show_timer =
            g_timeout_add(static_cast<guint>(m_settings.page_wait.count()), &GtkHost::on_page_wait_over, raw);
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

bool GtkHost::has_window(std::string_view label) const
{
    return m_windows.find(label) != m_windows.end();
}

std::vector<std::string> GtkHost::window_labels() const
{
    std::vector<std::string> labels;
    for (auto const& [label, window] : m_windows)
        labels.push_back(label);
    return labels;
}

void GtkHost::show(std::string_view label)
{
    if (auto* window = find(label)) {
        // The page wait is stopped before the visibility changes, here and in hide.
        stop_waiting(*window);
        gtk_widget_show(window->window);
    }
}

void GtkHost::hide(std::string_view label)
{
    if (auto* window = find(label)) {
        stop_waiting(*window);
        gtk_widget_hide(window->window);
    }
}

namespace {

// One caller's wait for a frame; freed with its signal handler, which answers false if the frame
// never came.
struct PaintWait {
    // done is answered once at most: whichever of on_after_paint and free_paint_wait comes first
    // empties it.
    std::function<void(bool)> done;
};

void on_after_paint(GdkFrameClock* clock, gpointer data)
{
    auto* wait = static_cast<PaintWait*>(data);
    // What the frame drew is in the X server before the caller looks at the screen.
    gdk_display_sync(gdk_display_get_default());
    if (auto done = std::exchange(wait->done, {}))
        done(true);
    // Disconnecting runs free_paint_wait, which deletes wait, so wait must not be touched after
    // this line; that call finds done empty and answers nothing.
    g_signal_handlers_disconnect_by_data(clock, data);
}

void free_paint_wait(gpointer data, GClosure*)
{
    auto* wait = static_cast<PaintWait*>(data);
    // This is reached when the handler goes without a paint, for example with the clock destroyed
    // along with its window.
    if (auto done = std::exchange(wait->done, {}))
        done(false);
    delete wait;
}

} // namespace

void GtkHost::after_next_paint(std::string_view label, std::function<void(bool painted)> done)
{
    auto* window = find(label);
    // A widget that was never realized has no frame clock, so a window never shown answers false
    // at once.
    auto* clock = window ? gtk_widget_get_frame_clock(window->window) : nullptr;
    if (!clock) {
        done(false);
        return;
    }
    g_signal_connect_data(clock, "after-paint", G_CALLBACK(&on_after_paint), new PaintWait{std::move(done)},
                          &free_paint_wait, GConnectFlags{});
    // Queuing a draw makes sure a frame comes, even when nothing on the page changes.
    gtk_widget_queue_draw(GTK_WIDGET(window->view));
}

void GtkHost::focus(std::string_view label)
{
    if (auto* window = find(label))
        gtk_window_present(GTK_WINDOW(window->window));
}

void GtkHost::close(std::string_view label)
{
    // gtk_widget_destroy emits no delete-event, so the delegate is not asked; request_close goes
    // through gtk_window_close and so through on_delete.
    if (auto* window = find(label))
        gtk_widget_destroy(window->window);
}

void GtkHost::request_close(std::string_view label)
{
    if (auto* window = find(label))
        gtk_window_close(GTK_WINDOW(window->window));
}

std::optional<WindowState> GtkHost::state(std::string_view label) const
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
    // The GDK window exists only once the toplevel is realized; before that, minimized and
    // fullscreen keep their false defaults.
    if (auto* gdk_window = gtk_widget_get_window(it->second->window)) {
        auto const flags = gdk_window_get_state(gdk_window);
        state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    auto const* uri = webkit_web_view_get_uri(it->second->view);
    state.uri = uri ? uri : "";
    return state;
}

void GtkHost::resize(std::string_view label, Size size)
{
    if (auto* window = find(label))
        gtk_window_resize(GTK_WINDOW(window->window), size.width, size.height);
}

void GtkHost::apply(std::string_view label, WindowAction action)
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
        // Button 1 and the pointer's screen position start the move as if pressed there; without a
        // pointer device nothing happens.
        gtk_window_begin_move_drag(gtk_window, 1, x, y, GDK_CURRENT_TIME);
        break;
    }
    }
}

Window* GtkHost::find(std::string_view label) const
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    // New-window actions are always refused and logged, whatever their target.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log::info(log::target::host, "refused a new window from the page of " + window->label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Responses and other decision types return FALSE, leaving them to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto const* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = target ? target : "";
    // Allowed are the app's own pages, about:blank (the deferred hidden window's first page) and
    // srcdoc frames; anything else is ignored, a missing URI included, since it becomes the empty
    // string.
    if (uri.starts_with(app_prefix) || uri == "about:blank" || uri.starts_with("about:srcdoc"))
        return FALSE;
    log::info(log::target::host, "refused navigation of " + window->label + " away from the app");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    // Returning no widget means no view is made, so window.open in the page creates nothing.
    return nullptr;
}

gboolean GtkHost::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer)
{
    return TRUE;
}

void GtkHost::on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    log::error(log::target::host, "web process of " + window->label + " ended (" +
                                      std::to_string(static_cast<int>(reason)) + ")");
    // The view stays blank until its page loads again, in a new web process;
    // the engine and the other windows, on this side, carry on meanwhile.
    if (!window->reloads.take(ReloadBudget::Clock::now())) {
        log::error(log::target::host, "the page of " + window->label +
                                          " is not loaded again: its web process ended " +
                                          std::to_string(ReloadBudget::limit) + " times within a minute");
        return;
    }
    log::info(log::target::host, "loading the page of " + window->label + " again");
    webkit_web_view_reload(view);
}

gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    // Returning TRUE stops the default handler, so Keep leaves the window open; Close lets GTK
    // destroy the toplevel, which reaches on_destroy.
    return window->host->m_delegate.on_close_requested(window->label) == CloseDecision::Keep;
}

void GtkHost::on_destroy(GtkWidget*, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    auto* host = window->host;
    // The label is copied because erasing frees the Window that owns it, and the delegate is told
    // after the erase.
    std::string label = window->label;
    host->stop_waiting(*window);
    // Every handler carrying this Window as data is removed before it is freed, so no later signal
    // hands a freed pointer to a callback.
    g_signal_handlers_disconnect_by_data(window->content, window);
    g_signal_handlers_disconnect_by_data(window->view, window);
    host->m_windows.erase(label); // window is gone from here on
    host->m_delegate.on_window_destroyed(label);
}

} // namespace corvelin::webhost
