/*
 * Implements the Shell of browser mode. emit encodes each event once and hands it to the broadcast
 * function installed by attach; attach, detach and emit all take mu_, so detach returns only after
 * any emit in progress has passed its message on, and later emits are dropped. Dialog and
 * clipboard calls forward to the desktop Shell when there is one and otherwise return a fixed
 * error sentence.
 */
#include "shell/serve/serve_shell.h"

#include "app/bridge.h"

namespace qv::serve {

namespace {
const char* const kNoDialog = "浏览器模式下没有图形界面，无法打开文件对话框";
const char* const kNoClipboardWrite = "浏览器模式下没有图形界面，无法写入系统剪贴板";
const char* const kNoClipboardRead = "浏览器模式下没有图形界面，无法读取系统剪贴板";
}  // namespace

ServeShell::ServeShell(Shell* desktop) : desktop_(desktop) {}

void ServeShell::attach(Broadcast b) {
    std::lock_guard lk(mu_);
    // Replaced under mu_, so emit sees either the old function or the new one, never one half
    // assigned.
    broadcast_ = std::move(b);
}

void ServeShell::detach() {
    std::lock_guard lk(mu_);
    broadcast_ = nullptr;
}

void ServeShell::emit(const std::string& name, const json& payload) {
    // Encoded once on the emitting thread, shared by every connection's queue.
    auto msg = std::make_shared<const std::string>(eventMessage(name, payload));
    // Encoding happens before the lock, so only the hand-off is serialized between emitting
    // threads.
    std::lock_guard lk(mu_);
    if (broadcast_) broadcast_(std::move(msg));
}

void ServeShell::onFileDrop(DropHandler handler) {
    std::lock_guard lk(mu_);
    // Stored only; nothing here ever calls it.
    drop_ = std::move(handler);
}

Result<std::string> ServeShell::openFile(const DialogOptions& o) {
    if (!desktop_) return err(kNoDialog);
    return desktop_->openFile(o);
}

Result<std::vector<std::string>> ServeShell::openFiles(const DialogOptions& o) {
    if (!desktop_) return err(kNoDialog);
    return desktop_->openFiles(o);
}

Result<std::string> ServeShell::openDir(const DialogOptions& o) {
    if (!desktop_) return err(kNoDialog);
    return desktop_->openDir(o);
}

Result<std::string> ServeShell::saveFile(const DialogOptions& o) {
    if (!desktop_) return err(kNoDialog);
    return desktop_->saveFile(o);
}

Result<void> ServeShell::setClipboard(const std::string& text) {
    if (!desktop_) return err(kNoClipboardWrite);
    return desktop_->setClipboard(text);
}

Result<std::string> ServeShell::clipboard() {
    if (!desktop_) return err(kNoClipboardRead);
    return desktop_->clipboard();
}

void ServeShell::openURL(const std::string& url) {
    // Without a desktop the URL is ignored silently: unlike the dialogs, this call has no way to
    // report an error.
    if (desktop_) desktop_->openURL(url);
}

}  // namespace qv::serve
