#pragma once

// Inside the GTK host, shared by its parts (gtk_host.cpp: the object and its
// event loop; gtk_windows.cpp: windows and views; gtk_bridge.cpp: the page's
// message channel and scripts; gtk_page_wait.cpp: showing a window once its
// page is there; gtk_schemes.cpp: the "app" and "asset" schemes; gtk_tray.cpp:
// the tray indicator and its menu; gtk_context_menu.cpp: the page's context
// menus). Nothing outside platform/webhost includes it.
//
// Thread contract: a GtkHost is made, used and destroyed on the thread that
// runs the GTK main loop (the event-loop thread). Every member but post(),
// on_loop_thread() and quit() runs on that thread only; those three may be
// called from any thread and only queue work for it. GTK, WebKit and
// indicator callbacks arrive on the event-loop thread, and so do the
// HostDelegate calls made from them. A reply to a page is released on the
// event-loop thread whichever thread answers it (PendingReply).

#include "platform/webhost/gtk_host.h"
#include "platform/webhost/reload_budget.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

// The indicator library marks its GTK 3 API as deprecated in favour of a
// newer one that Debian 12 does not ship.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvelin::webhost {

inline constexpr char const* app_scheme = "app";
inline constexpr char const* asset_scheme = "asset";
inline constexpr char const* app_prefix = "app://localhost/";

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

GPtr<GdkPixbuf> pixbuf_of(IconPixels const& icon);

void run_and_free(gpointer data);
gboolean run_posted(gpointer data);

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
    // Loads of the page again after its web process ended.
    ReloadBudget reloads;
};

std::string new_bridge_token();

// Run in the top frame only, before the page's own scripts: every message
// posted there carries the window's token.
std::string token_script(std::string const& channel, std::string const& token);

// A held reply of the page's promise. Released on the event-loop thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

class GtkHost final : public WindowHost {
public:
    GtkHost(HostSettings settings, HostDelegate& delegate);
    ~GtkHost() override;
    bool create_window(WindowConfig const& config) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void focus(std::string_view label) override;
    void close(std::string_view label) override;
    void request_close(std::string_view label) override;
    std::optional<WindowState> state(std::string_view label) const override;
    void resize(std::string_view label, Size size) override;
    void apply(std::string_view label, WindowAction action) override;
    void run_script(std::string_view label, std::string script) override;
    void evaluate(std::string_view label, std::string body,
                  std::function<void(bool, std::string)> done) override;
    bool create_tray(std::string const& id, IconPixels const& icon) override;
    bool has_tray(std::string_view id) const override;
    bool set_tray_menu(std::string_view id, std::vector<TrayMenuItem> const& items) override;
    bool activate_tray_item(std::string_view id, std::string_view item_id) override;
    void popup_menu(std::string_view label, std::vector<ContextMenuItem> const& items,
                    std::function<void(std::optional<std::string>)> done) override;
    bool choose_menu_item(std::string_view id) override;
    void after_next_paint(std::string_view label, std::function<void(bool painted)> done) override;
    void post(std::function<void()> task) override;
    bool on_loop_thread() const override;
    int run() override;
    void quit(int code) override;

private:
    struct OpenMenu {
        GtkHost* host = nullptr;
        GtkWidget* menu = nullptr;
        // Our own reference: once the view it is attached to is gone, GTK frees the menu as it
        // closes, before the deferred destroy below would reach it.
        GPtr<GtkWidget> held;
        std::function<void(std::optional<std::string>)> done;
        std::optional<std::string> chosen;
        std::map<std::string, GtkWidget*, std::less<>> items; // enabled or not, by id
    };

    GtkWidget* build_context_menu(std::vector<ContextMenuItem> const& items, OpenMenu& open);
    static void on_context_menu_item(GtkMenuItem* item, gpointer user);
    static void on_context_menu_closed(GtkMenuShell* menu, gpointer user);
    bool page_waiting() const;
    void start_deferred_pages();

    // Ends a visible window's wait for its page without showing it; the pages
    // that waited for it start once no other visible window waits.
    void stop_waiting(Window& window);

    // The page is there (or will not come): the window appears now.
    void show_waiting(Window& window);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_page_wait_over(gpointer data);
    Window* find(std::string_view label) const;
    void release_reply(PendingReply* pending);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static void finish(WebKitURISchemeRequest* request, SchemeResponse response);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer);
    static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                 gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_menu_item(GtkMenuItem* item, gpointer data);
    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data);
    // Event-loop thread only, but m_exit_code.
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

} // namespace corvelin::webhost
