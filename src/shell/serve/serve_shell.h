// The Shell of browser mode: events go to every connected page over its WebSocket; dialogs,
// clipboard and the default browser are borrowed from the desktop when there is one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/shell.h"

namespace qv::serve {

class ServeShell : public Shell {
public:
    // Takes one encoded event message to all connected pages. Must not block: it only hands the
    // message to the server's loop.
    using Broadcast = std::function<void(std::shared_ptr<const std::string>)>;

    // `desktop` may be null (no display): dialogs and the clipboard then answer a sentence that
    // says why, and OpenURL does nothing.
    explicit ServeShell(Shell* desktop);

    // The server connects itself while it runs; events emitted while detached are dropped, like
    // events emitted before start-up.
    void attach(Broadcast b);
    void detach();

    void emit(const std::string& name, const json& payload) override;
    void onFileDrop(DropHandler handler) override;  // kept, never called: a browser drops no local paths
    Result<std::string> openFile(const DialogOptions& o) override;
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override;
    Result<std::string> openDir(const DialogOptions& o) override;
    Result<std::string> saveFile(const DialogOptions& o) override;
    Result<void> setClipboard(const std::string& text) override;
    Result<std::string> clipboard() override;
    void openURL(const std::string& url) override;

private:
    Shell* desktop_;
    std::mutex mu_;
    Broadcast broadcast_;
    DropHandler drop_;
};

}  // namespace qv::serve
