#pragma once

// The running application: the windows, tray icon and pages over a
// WindowHost, the command dispatch point, the plugin registry, managed state
// and the player mutex. The engine reaches it through player::AppHandle, the
// framework services through ServiceHost.
//
// Threads: functions marked "any thread" hop to the event-loop thread and,
// where they answer something, wait for it there (so they must not be called
// from inside a window handler when that would wait on itself; they detect the
// event-loop thread and run directly). HostDelegate callbacks and start() run
// on the event-loop thread.

#include "app/asset_protocol.h"
#include "app/capability.h"
#include "app/command_call.h"
#include "app/context.h"
#include "app/deep_link.h"
#include "app/host_types.h"
#include "app/paths.h"
#include "app/services/registry.h"
#include "app/services/service_host.h"
#include "app/window_reports.h"
#include "player/app_handle.h"
#include "player/play_types.h"
#include "util/result.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

namespace corvelin::app {

inline constexpr char const* main_window = "main";
inline constexpr char const* splash_window = "splashscreen";

class Application final : public player::AppHandle,
                          public ServiceHost,
                          public HostDelegate,
                          public std::enable_shared_from_this<Application> {
public:
    // args are the process arguments of this start; store_saved (test builds) is told of each
    // write of a store file (register_store_plugin).
    static std::shared_ptr<Application> create(AppContext context, AppPaths paths,
                                               std::vector<std::string> args,
                                               std::function<void(std::string const&)> store_saved = {});

    // Before start(): the platform layer, made with this object as its delegate.
    void attach_host(std::unique_ptr<WindowHost> host);
    // Before start(): the program's own commands.
    void set_command_handler(CommandHandler handler);
    // Before start(): framework and plugin commands.
    PluginRegistry& plugins() override { return m_plugins; }

    // Event-loop thread: tray icon, configured windows in order. Fails when a
    // configured window cannot be made.
    Result<void> create_configured();
    // Runs the event loop; answers the exit code.
    int run();

    AppContext const& context() const override { return m_context; }
    AppPaths const& paths() const override { return m_paths; }
    DeepLinks& deep_links() { return m_deep_links; }

    // --- the program's window operations (any thread) ---

    // Ends the splash: when "main" is hidden, closes "splashscreen" (if still
    // there) and shows "main" without focusing it. Waits for the event loop.
    void loading_complete();
    // A new window showing the application page `url`; answers false when the
    // label is taken or the window cannot be made. Waits for the event loop.
    bool create_window(std::string url, std::string label, std::optional<std::string> title);
    void show_and_focus(std::string label);
    void hide(std::string label);
    std::optional<bool> is_visible(std::string label);
    // Ends the event loop; run() then answers code.
    void exit(int code) override;

    // Sends an event to the pages of one window; payload_json must be one JSON
    // value (anything else is dropped). Never blocks.
    void emit_to(std::string label, std::string_view event, std::string payload_json) override;

    // --- player::AppHandle ---
    void emit_to_main(std::string_view event, std::string payload_json) override;
    void with_player(std::function<void(player::Player*)> const& fn) override;
    // The setup step's engine, reached from then on only through with_player (so never
    // without its mutex); not part of the managed state.
    void install_player(std::shared_ptr<player::Player> player);

    // Event-loop thread only (plugin handlers): the platform layer's windows.
    WindowHost& window_host() override { return *m_host; }

    // --- setup step (event-loop thread) ---
    void hide_on_close(std::string label);
    // Tray menu items and what a click on an item does.
    bool has_tray(std::string_view id) const;
    bool set_tray_menu(std::string_view tray_id, std::vector<TrayMenuItem> const& items,
                       std::function<void(std::string_view item_id)> on_item);

    // --- second start (event-loop thread) ---
    void handle_second_start(std::vector<std::string> args);

    // --- dispatch (event-loop thread) ---
    // The one way in for a call: capability check for plugin keys, then the
    // plugin registry or the command handler.
    void dispatch(CommandCall call, PageOrigin origin);

    // --- for the test hook (any thread, waits for the event loop) ---
    std::optional<WindowState> window_state(std::string label);
    std::vector<std::string> window_labels();
    void request_close(std::string label);
    void resize(std::string label, Size size);
    bool press_tray_item(std::string item_id);
    void evaluate(std::string label, std::string body, std::function<void(bool, std::string)> done);
    // Progress reports left out because the window already had them.
    std::uint64_t reports_left_out() const { return m_window_reports.left_out(); }
    // Runs a task on the event-loop thread.
    void post(std::function<void()> task) override;

    // --- HostDelegate ---
    void on_page_message(std::string_view label, std::string_view page_uri, std::string message,
                         std::function<void(std::string)> reply) override;
    CloseDecision on_close_requested(std::string_view label) override;
    void on_window_destroyed(std::string_view label) override;
    void on_tray_menu_item(std::string_view id) override;
    SchemeResponse serve_page(std::string_view path) override;
    SchemeResponse serve_file(std::string_view path) override;

private:
    Application(AppContext context, AppPaths paths, std::vector<std::string> args);

    // --- ServiceHost ---
    bool manage_state(std::type_index type, std::shared_ptr<void> value) override;
    std::shared_ptr<void> find_state(std::type_index type) const override;

    template <typename F> auto on_loop(F&& task) -> decltype(task());

    void register_framework_plugins(std::function<void(std::string const&)> store_saved);

    AppContext m_context;
    AppPaths m_paths;
    DeepLinks m_deep_links;
    std::unique_ptr<WindowHost> m_host;
    CommandHandler m_command_handler;
    PluginRegistry m_plugins;
    AssetProtocol m_assets;

    // Event-loop thread only.
    std::set<std::string, std::less<>> m_hide_on_close;
    WindowReports m_window_reports{
        player::event::time_update}; // Event-loop thread only (left_out() anywhere)
    std::function<void(std::string_view)> m_on_tray_item;
    std::string m_tray_id;

    std::mutex m_player_mutex;
    std::shared_ptr<player::Player> m_player; // Protected by m_player_mutex
    mutable std::mutex m_state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_state; // Protected by m_state_mutex
};

} // namespace corvelin::app
