#pragma once

// Native context menus for the pages.
//
// Command:
//   "plugin:menu|popup" {"items": [ITEM, ...]}
//     ITEM is {"id": "play", "text": "Play", "enabled": true}        (enabled optional, default true)
//          or {"text": "Add to", "enabled": true, "items": [ITEM, ...]}  (a sub-menu)
//          or {"separator": true}
//     -> the id of the chosen item, or null when the menu closed without a
//        choice (or the window is hidden). The menu opens at the pointer over
//        the calling window; a menu still open closes first (answering null).
//   Wrong items reject with a text.
//
// Threads: the handler runs on the event-loop thread and returns at once; the
// answer comes when the menu has closed.

namespace corvelin::app {

class ServiceHost;

void register_menu_plugin(ServiceHost& app);

} // namespace corvelin::app
