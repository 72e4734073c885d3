/*
 * Shows GTK native file choosers and reaches the clipboard and the URL handler from worker
 * threads, routing each GTK call through the LoopGate. A dialog request blocks in choose() on
 * gate_.call while start() builds and shows the dialog on the loop. The completion callback is
 * kept in open_, keyed by the dialog. onResponse or cancelDialogs removes it and calls it at most
 * once with the chosen paths. The open, folder and save variants all end in that list, and an
 * empty list means the user cancelled.
 */
#include "shell/gtk/desktop.h"

namespace qv::gtk {

DesktopServices::DesktopServices(LoopGate& gate, std::function<GtkWindow*()> parent)
    : gate_(gate), parent_(std::move(parent)) {}

Result<std::vector<std::string>> DesktopServices::choose(GtkFileChooserAction action, bool many,
                                                         const DialogOptions& o) {
    // start runs later on the loop thread and receives done; call returns only when done gives an
    // answer or the gate closes.
    return gate_.call<std::vector<std::string>>(
        [this, action, many, o](Done done) { start(action, many, o, std::move(done)); });
}

void DesktopServices::start(GtkFileChooserAction action, bool many, const DialogOptions& o, Done done) {
    // The accept label depends on the action: save and folder selection each get their own, and
    // every other action gets the open label.
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "保存(_S)"
                         : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "选择(_S)"
                                                                           : "打开(_O)";
    GtkFileChooserNative* dlg =
        gtk_file_chooser_native_new(o.title.c_str(), parent_ ? parent_() : nullptr, action, accept, "取消(_C)");
    auto* fc = GTK_FILE_CHOOSER(dlg);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    // Only local files are offered, since the answer is read back as file names with
    // gtk_file_chooser_get_filenames.
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_select_multiple(fc, many);
    gtk_file_chooser_set_show_hidden(fc, o.showHidden);
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER || action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Save dialogs always allow creating folders; folder dialogs allow it only when
        // allowCreateDir is set.
        gtk_file_chooser_set_create_folders(fc, action == GTK_FILE_CHOOSER_ACTION_SAVE || o.allowCreateDir);
    }
    // A start folder that is missing or is not a directory is ignored, which leaves GTK's own
    // default folder.
    if (!o.startDir.empty() && g_file_test(o.startDir.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, o.startDir.c_str());
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!o.defaultName.empty()) gtk_file_chooser_set_current_name(fc, o.defaultName.c_str());
    }
    for (const auto& f : o.filters) {
        GtkFileFilter* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, f.name.c_str());
        // "*.*" means every file where dialogs come from; as a glob here it would demand a dot
        // and hide exactly the files it is used for (id_ed25519 and friends).
        gtk_file_filter_add_pattern(ff, f.pattern == "*.*" ? "*" : f.pattern.c_str());
        gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
    }
    // The callback is registered before the dialog is shown, so onResponse can find it.
    open_[GTK_NATIVE_DIALOG(dlg)] = std::move(done);
    g_signal_connect(dlg, "response", G_CALLBACK(onResponse), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void DesktopServices::onResponse(GtkNativeDialog* d, gint response, gpointer p) {
    auto* self = static_cast<DesktopServices*>(p);
    auto it = self->open_.find(d);
    if (it == self->open_.end()) return;
    // The callback is moved out and erased before it is called, so a second response for the same
    // dialog finds nothing and returns.
    Done done = std::move(it->second);
    self->open_.erase(it);
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The vector copies each name, then the list and its strings are freed together.
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        for (GSList* n = names; n; n = n->next) {
            chosen.emplace_back(static_cast<char*>(n->data));
        }
        g_slist_free_full(names, g_free);
    }
    // This drops the reference that gtk_file_chooser_native_new gave; the dialog is not used after
    // this.
    g_object_unref(d);
    done(std::move(chosen));
}

void DesktopServices::cancelDialogs() {
    // open_ is emptied before any dialog is hidden, so if onResponse is reached for one of them it
    // finds no entry and leaves the answer to this loop.
    auto open = std::move(open_);
    open_.clear();
    for (auto& [d, done] : open) {
        gtk_native_dialog_hide(d);
        g_object_unref(d);
        // An empty list is the same answer the user would give by cancelling.
        done(std::vector<std::string>{});
    }
}

Result<std::string> DesktopServices::openFile(const DialogOptions& o) {
    auto r = choose(GTK_FILE_CHOOSER_ACTION_OPEN, false, o);
    if (!r) return std::move(r).takeError();
    // Cancelling gives an empty string, not an error; only a failed call through the gate is an
    // error.
    return r->empty() ? std::string() : r->front();
}

Result<std::vector<std::string>> DesktopServices::openFiles(const DialogOptions& o) {
    return choose(GTK_FILE_CHOOSER_ACTION_OPEN, true, o);
}

Result<std::string> DesktopServices::openDir(const DialogOptions& o) {
    auto r = choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, o);
    if (!r) return std::move(r).takeError();
    return r->empty() ? std::string() : r->front();
}

Result<std::string> DesktopServices::saveFile(const DialogOptions& o) {
    auto r = choose(GTK_FILE_CHOOSER_ACTION_SAVE, false, o);
    if (!r) return std::move(r).takeError();
    return r->empty() ? std::string() : r->front();
}

Result<void> DesktopServices::setClipboard(const std::string& text) {
    auto r = gate_.call<bool>([text](std::function<void(Result<bool>)> done) {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
        // Lets a clipboard manager keep the text after the program exits.
        gtk_clipboard_set_can_store(cb, nullptr, 0);
        // The answer is given at once, but the caller still waits until this lambda has run on the
        // loop.
        done(true);
    });
    if (!r) return std::move(r).takeError();
    return {};
}

Result<std::string> DesktopServices::clipboard() {
    return gate_.call<std::string>([](std::function<void(Result<std::string>)> done) {
        // Req carries done through the C callback as heap data, and the callback deletes it after
        // answering.
        struct Req {
            std::function<void(Result<std::string>)> done;
        };
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer p) {
                auto* req = static_cast<Req*>(p);
                req->done(std::string(text ? text : ""));  // no text on the clipboard: empty
                delete req;
            },
            new Req{std::move(done)});
    });
}

// Returns at once without waiting for the loop; once the gate is closed, post drops the launch and
// nothing is reported.
void DesktopServices::openURL(const std::string& url) {
    // GIO starts the desktop's handler for the scheme with an argument vector, no shell involved.
    gate_.post([url] {
        GError* e = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &e)) {
            g_clear_error(&e);  // nothing is reported back for an address that cannot be opened
        }
    });
}

}  // namespace qv::gtk
