#pragma once

// Native dialogs for the pages. Each answers when the user has answered the
// dialog; the event loop runs on meanwhile.
//
// Commands:
//   "plugin:dialog|message" {"title": "Corvelin", "message": "text",
//        "kind": "info" | "warning" | "error",          // optional, default "info"
//        "buttons": "Ok" | "OkCancel" | "YesNo"}        // optional, default "Ok"
//     -> true when the user chose Ok or Yes, false for Cancel, No or closing it.
//   "plugin:dialog|ask" {"title", "message", "kind"}
//     -> the same with the buttons Yes and No: true for Yes.
//        (The main window is granted "message", so pages ask through
//        "message" with "buttons": "YesNo"; "ask" is there for the same call
//        under its own name.)
//   "plugin:dialog|open" {"title": "...", "directory": true, "defaultPath": "/start/here"}
//     -> the chosen path as a text, or null when cancelled. "directory"
//        (default false) picks a folder instead of a file; one path only.
//        A picked folder is reported to on_folder_picked first.
//   "plugin:dialog|save" {"title": "...", "defaultPath": "/folder/name.ext"}
//     -> the chosen path as a text, or null when cancelled. Overwriting an
//        existing file is confirmed in the dialog.
// Wrong arguments reject with a text.
//
// Threads: handlers run on the event-loop thread and return at once.

#include <filesystem>

namespace corvelin::app {

class ServiceHost;

void register_dialog_plugin(ServiceHost& app);

// Called on the event-loop thread with every folder the user picked through
// "open", before the page gets the answer: the place where a picked folder
// is let into the file-system scope.
void on_folder_picked(ServiceHost& app, std::filesystem::path const& folder);

} // namespace corvelin::app
