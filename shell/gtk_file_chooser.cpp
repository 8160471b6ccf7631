/*
 * Shows the desktop's file dialog on the UI thread while the calling thread waits for the answer.
 * Both public methods fill a Request and pass it to ask, which posts a job that builds the dialog
 * and then blocks on a future. The Pending object travels from the job to the response handler,
 * which fulfils the promise and so wakes the caller. Calling it on the UI thread would deadlock,
 * since the job that shows the dialog could never run there.
 */
#include "shell/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "core/fsutil.h"
#include "core/log.h"
#include "shell/app.h"

namespace vesko::shell {

struct DesktopFileChooser::Request {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title;
    std::vector<FileFilter> filters;
    std::string suggestedName;
};

namespace {

// Lives from the dialog's creation to its answer; the answer fulfils the caller's wait.
struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    std::promise<std::optional<std::string>> answer;
};

void onResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the heap-allocated shared_ptr that ask passed as signal data, so Pending is freed
    // when this handler returns.
    std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
    Pending* pending = held->get();
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The name can be null even after an accept; the caller then gets no path, the same as for
        // a cancel.
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = name;
            g_free(name);
        }
    }
    // Drops the reference that gtk_file_chooser_native_new gave us; nothing else here releases the
    // dialog.
    g_object_unref(pending->dialog);
    pending->answer.set_value(std::move(path));
}

void addFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) {
            // GTK 3 matches patterns with case; the upper-case spelling covers "MP3".
            gtk_file_filter_add_pattern(filter, p.c_str());
            std::string upper = p;
            for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
            // "*.mp3" gains "*.MP3", while a pattern without lower-case letters, such as "*", is
            // added once. Mixed spellings like "Mp3" are not covered.
            if (upper != p) gtk_file_filter_add_pattern(filter, upper.c_str());
        }
        // The chooser takes over the filter's floating reference, so there is no unref here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

}  // namespace

std::optional<std::string> DesktopFileChooser::chooseFileToOpen(const std::string& title,
                                                           const std::vector<FileFilter>& filters) {
    return ask(Request{GTK_FILE_CHOOSER_ACTION_OPEN, title, filters, ""});
}

std::optional<std::string> DesktopFileChooser::chooseFileToSave(const std::string& title,
                                                           const std::string& suggestedName) {
    return ask(Request{GTK_FILE_CHOOSER_ACTION_SAVE, title, {}, suggestedName});
}

std::optional<std::string> DesktopFileChooser::ask(Request request) {
    // Held by the UI job and then by the dialog's handler: a job dropped unrun (the loop
    // ended) breaks the promise rather than leave the caller waiting.
    auto pending = std::make_shared<Pending>();
    // Must come before the job is built, because pending is moved into it.
    auto answer = pending->answer.get_future();
    Window& parent = parent_;
    app_.runOnUi(
        [&parent, request = std::move(request), pending = std::move(pending)]() mutable {
            GtkWindow* owner = parent.widget() ? GTK_WINDOW(parent.widget()) : nullptr;
            bool save = request.action == GTK_FILE_CHOOSER_ACTION_SAVE;
            pending->dialog = gtk_file_chooser_native_new(request.title.c_str(), owner, request.action,
                                                          save ? "_Save" : "_Open", "_Cancel");
            auto* chooser = GTK_FILE_CHOOSER(pending->dialog);
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
            // The answer is a file system path, which remote locations need not have.
            gtk_file_chooser_set_local_only(chooser, TRUE);
            if (save) {
                gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                std::string home = homeDir();
                if (!home.empty()) gtk_file_chooser_set_current_folder(chooser, home.c_str());
                gtk_file_chooser_set_current_name(chooser, request.suggestedName.c_str());
            }
            addFilters(chooser, request.filters);
            // Copied out because the next line moves pending away, and the dialog is still needed
            // to show it.
            GtkFileChooserNative* dialog = pending->dialog;
            g_signal_connect(dialog, "response", G_CALLBACK(onResponse), new std::shared_ptr<Pending>(std::move(pending)));
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        },
        false);
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The window went away before it could ask.
        VLOGT(App, "File chooser not shown: the window is closing");
        return std::nullopt;
    }
}

}  // namespace vesko::shell
