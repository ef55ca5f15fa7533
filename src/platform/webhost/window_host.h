#pragma once

// The narrow seam between the application and the platform's windows, web
// views, tray icon and event loop. The GTK/WebKitGTK implementation lives in
// src/platform/webhost; another backend would implement the same two
// interfaces.
//
// Threads: every WindowHost function except post() and quit() is called on the
// event-loop thread; post() and quit() may be called from any thread. Every
// HostDelegate function is called on the event-loop thread.

#include "platform/webhost/window_config.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvelin::webhost {

struct WindowState {
    bool visible = false;
    Size size;
    bool decorated = true;
    bool resizable = true;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    std::string uri; // the page the web view shows
};

// Requests to the window manager. They take effect when it grants them (not
// at all where there is none); WindowState tells what it did.
enum class WindowAction {
    Minimize,
    Maximize,
    Unmaximize,
    EnterFullscreen,
    LeaveFullscreen,
    // Moves the window with the pointer while its first button is held (a
    // frameless window's drag area).
    StartDragging,
};

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

// One entry of a context menu: an item with an id, a separator, or a
// sub-menu (an item with items).
struct ContextMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
    std::vector<ContextMenuItem> items;
};

struct IconPixels {
    int width = 0;
    int height = 0;
    std::string rgba;
};

// A reply to a request for a page or a file of one of the app's URI schemes.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::filesystem::path> file; // streamed instead of body when set
};

enum class CloseDecision { Close, Keep };

class HostDelegate {
public:
    virtual ~HostDelegate() = default;

    // A page of window `label` posted `message` (the bridge's text). page_uri is
    // the web view's current address, from the web view, not the page. reply
    // hands the answer text to the page; it may be called once, from any thread.
    virtual void on_page_message(std::string_view label, std::string_view page_uri, std::string message,
                                 std::function<void(std::string reply_text)> reply) = 0;
    // The user or the system asked to close the window.
    virtual CloseDecision on_close_requested(std::string_view label) = 0;
    virtual void on_window_destroyed(std::string_view label) = 0;
    virtual void on_tray_menu_item(std::string_view id) = 0;
    // path is the decoded path of an "app://localhost/..." request.
    virtual SchemeResponse serve_page(std::string_view path) = 0;
    // path is the decoded path of an "asset://localhost/..." request.
    virtual SchemeResponse serve_file(std::string_view path) = 0;
};

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // Answers false when the label is taken. A window made visible appears
    // once its page has loaded (so it never shows empty), or after a few
    // seconds if the page does not get there. A hidden window made while such
    // a page's document has yet to arrive starts its own page once it has, so
    // the visible one gets the machine first.
    virtual bool create_window(WindowConfig const& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // Window operations on a missing window do nothing.
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    // Destroys the window without asking the delegate.
    virtual void close(std::string_view label) = 0;
    // Asks the window to close as the window manager would (the delegate decides).
    virtual void request_close(std::string_view label) = 0;
    virtual std::optional<WindowState> state(std::string_view label) const = 0;
    virtual void resize(std::string_view label, Size size) = 0;
    virtual void apply(std::string_view label, WindowAction action) = 0;
    // Pops a context menu up at the pointer over the window; done gets the id
    // of the chosen item, or nothing when the menu closed without a choice or
    // could not be shown. A menu still open is closed (answering nothing).
    virtual void popup_menu(std::string_view label, std::vector<ContextMenuItem> const& items,
                            std::function<void(std::optional<std::string>)> done) = 0;
    // For tests: chooses an enabled item of the open context menu as a click
    // would; false when no menu is open or it has no such enabled item.
    virtual bool choose_menu_item(std::string_view id) = 0;
    // For tests: done(true) once the window has drawn a frame that began after the call, with
    // what its view held then on the screen; done(false) at once when there is no such window,
    // or when the window goes first.
    virtual void after_next_paint(std::string_view label, std::function<void(bool painted)> done) = 0;

    // Runs a script in the page; fire and forget.
    virtual void run_script(std::string_view label, std::string script) = 0;
    // Runs an async function body in the page and answers its value as JSON text
    // (or an error text with ok = false).
    virtual void evaluate(std::string_view label, std::string body,
                          std::function<void(bool ok, std::string text)> done) = 0;

    // The tray icon with its id; the menu comes later. Answers false when the
    // platform has no tray.
    virtual bool create_tray(std::string const& id, IconPixels const& icon) = 0;
    virtual bool has_tray(std::string_view id) const = 0;
    virtual bool set_tray_menu(std::string_view id, std::vector<TrayMenuItem> const& items) = 0;
    // Activates a menu item as a click would; false when there is no such item.
    virtual bool activate_tray_item(std::string_view id, std::string_view item_id) = 0;

    // Any thread. The task runs on the event-loop thread.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_loop_thread() const = 0;
    // Runs the event loop until quit(); answers the exit code.
    virtual int run() = 0;
    // Any thread.
    virtual void quit(int code) = 0;
};

} // namespace corvelin::webhost
