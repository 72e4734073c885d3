// Native dialogs, clipboard text and opening web addresses, for the window and for browser mode
// on a machine with a display. Every method may be called from any thread except the GTK loop's
// own; a dialog blocks its calling worker (never the loop) until the user closes it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/gtk/loop_gate.h"
#include "shell/shell.h"

namespace qv::gtk {

class DesktopServices {
public:
    // `parent` runs on the loop and gives the window the dialogs are modal to, or nullptr.
    DesktopServices(LoopGate& gate, std::function<GtkWindow*()> parent);

    Result<std::string> openFile(const DialogOptions& o);
    Result<std::vector<std::string>> openFiles(const DialogOptions& o);
    Result<std::string> openDir(const DialogOptions& o);
    Result<std::string> saveFile(const DialogOptions& o);
    Result<void> setClipboard(const std::string& text);
    Result<std::string> clipboard();
    void openURL(const std::string& url);

    // On the loop, when the window goes away: closes every open dialog as if cancelled.
    void cancelDialogs();

private:
    using Done = std::function<void(Result<std::vector<std::string>>)>;
    Result<std::vector<std::string>> choose(GtkFileChooserAction action, bool many, const DialogOptions& o);
    void start(GtkFileChooserAction action, bool many, const DialogOptions& o, Done done);
    static void onResponse(GtkNativeDialog* d, gint response, gpointer self);

    LoopGate& gate_;
    std::function<GtkWindow*()> parent_;
    std::map<GtkNativeDialog*, Done> open_;  // loop thread only
};

}  // namespace qv::gtk
