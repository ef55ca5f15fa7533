#pragma once

// The WindowHost over GTK 3, WebKitGTK 4.1 and libayatana-appindicator3.
//
// Pages load from "app://localhost/<path>" (a custom scheme registered as
// secure and CORS-enabled, answered by HostDelegate::serve_page), local files
// from "asset://localhost/<absolute path>" (HostDelegate::serve_file). Every
// window has its own script-message channel, so the label of a call comes from
// the window the message arrived in. Main-frame navigation away from the app's
// origin and pages opening windows are refused. A window whose web process
// ends has its page loaded again, at most a few times a minute
// (reload_budget.h).
//
// Threads: create_gtk_host is called on the thread that will run the event
// loop; see platform/webhost/window_host.h for the rest.

#include "platform/webhost/window_host.h"
#include "util/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace corvelin::webhost {

enum class DeveloperTools { Off, On };
enum class ContextMenu { Blocked, Default };

struct HostSettings {
    std::string app_id;              // names the tray indicator
    std::string default_title;       // for windows without a title
    std::filesystem::path web_data;  // web views' persistent storage
    std::filesystem::path web_cache; // web views' disk cache
    std::filesystem::path runtime;   // private folder for the tray icon's image file
    std::string init_script;         // runs at the start of every page
    std::string channel;             // script message channel of the bridge
    IconPixels window_icon;
    DeveloperTools developer_tools = DeveloperTools::Off;
    ContextMenu context_menu = ContextMenu::Blocked;
    // How long a visible window waits for its page before it is shown anyway.
    std::chrono::milliseconds page_wait{3000};
    // Test builds only: sees each request for an "app" page (its decoded path) with the call
    // that answers it; the gate calls that once, on the event-loop thread, now or later. Without
    // a gate every page is answered at once.
    std::function<void(std::string const& path, std::function<void()> answer)> page_gate;
};

// Loads the tray indicator's library now, so that the first tray does not wait for it. Blocks
// for the load; any thread, any number of times.
void preload_tray();

// Initialises GTK; fails without a display.
Result<std::unique_ptr<WindowHost>> create_gtk_host(HostSettings settings, HostDelegate& delegate);

} // namespace corvelin::webhost
