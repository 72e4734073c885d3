// The core's only way to the desktop. The GTK window and the browser ("serve") mode each implement
// it; the core (app, vault, keys, ssh, session, sftp) never includes a toolkit header.
//
// Every method may be called from any thread. Dialog methods block the calling worker thread until
// the user closes the dialog; they never block the toolkit's own loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

#include "common/result.h"

namespace qv {

struct FileFilter {
    std::string name;     // shown to the user, e.g. "所有文件 (*.*)"
    std::string pattern;  // glob, e.g. "*.*"
};

struct DialogOptions {
    std::string title;
    std::string startDir;     // empty: the shell chooses
    std::string defaultName;  // save dialog only
    std::vector<FileFilter> filters;
    bool showHidden = false;
    bool allowCreateDir = false;
};

using DropHandler = std::function<void(int x, int y, const std::vector<std::string>& paths)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Delivers one event to the page. Thread-safe; never blocks on the page.
    virtual void emit(const std::string& name, const json& payload) = 0;

    // Files dropped on the window, with the drop point in page coordinates. Set once at start-up.
    virtual void onFileDrop(DropHandler handler) = 0;

    // Each dialog gives the chosen path(s), or empty text / an empty list when cancelled.
    virtual Result<std::string> openFile(const DialogOptions& o) = 0;
    virtual Result<std::vector<std::string>> openFiles(const DialogOptions& o) = 0;
    virtual Result<std::string> openDir(const DialogOptions& o) = 0;
    virtual Result<std::string> saveFile(const DialogOptions& o) = 0;

    virtual Result<void> setClipboard(const std::string& text) = 0;
    virtual Result<std::string> clipboard() = 0;

    // Hands the address to the desktop's default handler (never through a shell). The caller has
    // already checked the scheme.
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace qv
