#pragma once

// Window operations on the calling window (the label the call came from;
// never one named in the arguments).
//
// Commands, all with the arguments {} (anything else is ignored):
//   "plugin:window|show", "hide", "set_focus", "minimize", "maximize",
//   "internal_toggle_maximize" (the key the main window is granted; also
//   registered as "toggle_maximize"), "start_dragging" -> null
//   "plugin:window|close" -> null; asks the window to close as its close
//       button would, so "main" only hides
//   "plugin:window|set_fullscreen" {"value": true|false} -> null
//   "plugin:window|is_fullscreen", "is_visible", "is_maximized" -> true|false
// Failures are ignored, as window operations of the host are: a window that
// has gone answers null or false. Minimize, maximize and full screen are
// requests to the window manager and may take effect later (or, without one,
// not at all).
//
// Threads: handlers run on the event-loop thread and answer at once.

namespace corvelin::app {

class ServiceHost;

void register_window_plugin(ServiceHost& app);

} // namespace corvelin::app
