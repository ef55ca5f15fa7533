/*
 * Shows GTK message and file-chooser dialogs without blocking and hands each answer to its
 * callback. Each shown dialog's widget, description and finishing callback live in a Pending that
 * is kept in pending_dialogs, in the order the dialogs opened. The response signal, from a user or
 * from answer_last_dialog, reaches on_response, which takes the entry out, destroys the widget and
 * calls finish once. open_dialogs and answer_last_dialog read the same list.
 */
#include "platform/dialog/native_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

namespace corvelin::dialog {
namespace {

// One shown dialog; finish receives the GTK response id and, for a chooser, the chosen path. Each
// show_ function wraps the caller's callback into finish.
struct Pending {
    GtkWidget* widget = nullptr;
    OpenDialog info;
    std::function<void(int response, std::optional<std::filesystem::path>)> finish;
    std::optional<std::filesystem::path> answered_path; // set by the test hook
};

// Event-loop thread only.
std::vector<std::unique_ptr<Pending>>& pending_dialogs()
{
    static std::vector<std::unique_ptr<Pending>> dialogs;
    return dialogs;
}

void on_response(GtkDialog* widget, int response, gpointer user)
{
    auto& dialogs = pending_dialogs();
    // The Pending is found by the address given as signal data; a response for a dialog no longer
    // listed does nothing.
    auto it =
        std::find_if(dialogs.begin(), dialogs.end(), [user](auto const& item) { return item.get() == user; });
    if (it == dialogs.end())
        return;
    // Moved out before erasing, so the Pending stays alive until finish returns. A dialog that
    // finish opens goes into a list that no longer holds this one.
    auto pending = std::move(*it);
    dialogs.erase(it);
    std::optional<std::filesystem::path> path = pending->answered_path;
    // The test hook's path comes first; otherwise only an accepted chooser is read, and a chooser
    // without a local file name gives no path.
    if (!path && GTK_IS_FILE_CHOOSER(widget) && response == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget))) {
            path = std::filesystem::path(file);
            g_free(file);
        }
    }
    // Destroying first: the answer may open the next dialog.
    gtk_widget_destroy(GTK_WIDGET(widget));
    pending->finish(response, std::move(path));
}

void present(std::unique_ptr<Pending> pending)
{
    // The Pending's address is the user data that on_response looks up. The vector holds
    // unique_ptrs, so that address survives the vector's growth.
    g_signal_connect(pending->widget, "response", G_CALLBACK(&on_response), pending.get());
    // The dialog has no parent window, so it is kept above the program's windows.
    gtk_window_set_keep_above(GTK_WINDOW(pending->widget), TRUE);
    gtk_widget_show_all(pending->widget);
    gtk_window_present(GTK_WINDOW(pending->widget));
    pending_dialogs().push_back(std::move(pending));
}

// Shows the path's folder and selects the path in it. A folder chooser takes a folder that is
// shown as its own answer; a file or a save path is selected by name.
void select_in_chooser(GtkFileChooser* chooser, std::filesystem::path const& path)
{
    // The error_code overload makes a missing or unreadable path count as not a folder instead of
    // throwing.
    std::error_code error;
    auto action = gtk_file_chooser_get_action(chooser);
    // A folder chooser given a file falls through to selecting that file by name.
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER && std::filesystem::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    // A save path such as /tmp/out.txt opens in /tmp with "out.txt" typed as the name.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        if (path.has_parent_path())
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        return;
    }
    gtk_file_chooser_select_filename(chooser, path.c_str());
}

} // namespace

void show_message(MessageDialog const& dialog, std::function<void(bool)> done)
{
    // Error and Warning keep their type whatever the buttons; otherwise Yes/No asks a question and
    // every other set informs.
    auto type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                : dialog.buttons == Buttons::YesNo    ? GTK_MESSAGE_QUESTION
                                                      : GTK_MESSAGE_INFO;
    auto buttons = dialog.buttons == Buttons::YesNo      ? GTK_BUTTONS_YES_NO
                   : dialog.buttons == Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                         : GTK_BUTTONS_OK;
    // "%s": the message is text, never a format.
    auto* widget =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    auto pending = std::make_unique<Pending>();
    pending->widget = widget;
    // Kept for open_dialogs.
    pending->info = OpenDialog{"message", dialog.title, dialog.message};
    pending->finish = [done = std::move(done)](int response, std::optional<std::filesystem::path>) {
        // Closing the window sends a different response id, so it counts as false.
        done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES || response == GTK_RESPONSE_ACCEPT);
    };
    present(std::move(pending));
}

void show_chooser(ChooserDialog const& dialog, std::function<void(std::optional<std::filesystem::path>)> done)
{
    auto action = dialog.mode == ChooserMode::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                  : dialog.mode == ChooserMode::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto const* accept = dialog.mode == ChooserMode::Save ? "_Save" : "_Open";
    auto* widget = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, action, "_Cancel",
                                               GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(widget);
    // GTK asks before a Save answer replaces an existing file.
    if (dialog.mode == ChooserMode::Save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto const& path = dialog.default_path) {
        std::error_code error;
        // A folder default is where the chooser starts. Otherwise the parent is the starting
        // folder, and only Save takes the file name: with /home/a/x.txt, Save starts in /home/a
        // with "x.txt" typed, and Open starts in /home/a with nothing selected.
        if (std::filesystem::is_directory(*path, error)) {
            gtk_file_chooser_set_current_folder(chooser, path->c_str());
        } else {
            if (path->has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
            if (dialog.mode == ChooserMode::Save && path->has_filename())
                gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
        }
    }
    auto pending = std::make_unique<Pending>();
    pending->widget = widget;
    // A chooser has no message.
    pending->info = OpenDialog{"chooser", dialog.title, {}};
    pending->finish = [done = std::move(done)](int response, std::optional<std::filesystem::path> path) {
        // Cancel or close drops the path, even one the test hook set.
        done(response == GTK_RESPONSE_ACCEPT ? std::move(path) : std::nullopt);
    };
    present(std::move(pending));
}

std::vector<OpenDialog> open_dialogs()
{
    std::vector<OpenDialog> out;
    for (auto const& pending : pending_dialogs())
        out.push_back(pending->info);
    return out;
}

bool answer_last_dialog(bool accept, std::optional<std::filesystem::path> path)
{
    auto& dialogs = pending_dialogs();
    if (dialogs.empty())
        return false;
    // The dialog presented most recently.
    auto& pending = *dialogs.back();
    // Cancel is kept for a dismissed chooser and for Ok or OkCancel message boxes.
    int response = GTK_RESPONSE_CANCEL;
    if (accept) {
        if (GTK_IS_FILE_CHOOSER(pending.widget)) {
            // GTK ignores an accept while nothing is selected (a chooser opened without a
            // default path shows "Recent"), so the path is selected first, as a user would.
            if (path)
                select_in_chooser(GTK_FILE_CHOOSER(pending.widget), *path);
            // Stored even when empty, so on_response then reads the chooser's own selection.
            pending.answered_path = std::move(path);
            response = GTK_RESPONSE_ACCEPT;
        } else {
            // The affirmative button of whichever set the dialog shows.
            response = gtk_dialog_get_widget_for_response(GTK_DIALOG(pending.widget), GTK_RESPONSE_YES)
                           ? GTK_RESPONSE_YES
                           : GTK_RESPONSE_OK;
        }
    } else if (!GTK_IS_FILE_CHOOSER(pending.widget) &&
               gtk_dialog_get_widget_for_response(GTK_DIALOG(pending.widget), GTK_RESPONSE_NO)) {
        // A dismissed Yes/No box answers No, as a user's click would.
        response = GTK_RESPONSE_NO;
    }
    // The response signal reaches on_response, which erases this Pending, so `pending` is not used
    // after this call.
    gtk_dialog_response(GTK_DIALOG(pending.widget), response);
    return true;
}

} // namespace corvelin::dialog
