#pragma once

// Native dialogs (GTK): a message or question, a folder or file chooser, a
// save-path chooser. Each shows without blocking and hands its answer to a
// callback. Callers outside src/platform never see GTK.
//
// Threads: every function here runs on the GTK event-loop thread only; the
// callbacks run there too, once, when the user (or the test hook) answers or
// the dialog is destroyed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::dialog {

enum class MessageKind { Info, Warning, Error };
enum class Buttons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    Buttons buttons = Buttons::Ok;
};

// accepted is true for Ok and Yes, false for Cancel, No and closing the dialog.
void show_message(MessageDialog const& dialog, std::function<void(bool accepted)> done);

enum class ChooserMode { OpenFile, OpenFolder, Save };

struct ChooserDialog {
    ChooserMode mode = ChooserMode::OpenFolder;
    std::string title;
    // A folder to start in, or for Save also a file name (or both, as a path).
    std::optional<std::filesystem::path> default_path;
};

// The chosen path, or nothing when the user cancelled.
void show_chooser(ChooserDialog const& dialog,
                  std::function<void(std::optional<std::filesystem::path>)> done);

// --- for tests ---

struct OpenDialog {
    std::string kind; // "message" or "chooser"
    std::string title;
    std::string message;
};
std::vector<OpenDialog> open_dialogs();
// Answers the dialog opened last as a user would: accept (with `path` for a
// chooser) or dismiss. Answers false when none is open.
bool answer_last_dialog(bool accept, std::optional<std::filesystem::path> path);

} // namespace corvelin::dialog
