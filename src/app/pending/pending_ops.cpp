// Operations whose areas are still being built answer a clear sentence. Every definition here is
// weak: the real one, wherever it is linked, takes its place without any change to this file.
#include "app/app.h"
#include "app/session_hooks.h"

// A weak definition gives way at link time to any ordinary definition of the same function, so
// each body below applies only when no other is linked.
#define QV_WEAK __attribute__((weak))

namespace qv {

namespace {
// The one sentence every unfinished operation answers with.
Error notYet() { return err("该功能尚未完成"); }
}  // namespace

// Closing does nothing here; the definition in sessions.cpp calls the session's own close.
QV_WEAK void closeSession(const std::shared_ptr<Session>&, const std::string&) {}

// Operations with a result answer notYet, so the page receives that sentence as the error.
QV_WEAK Result<std::vector<CredView>> App::ListCreds() { return notYet(); }
QV_WEAK Result<CredView> App::SaveCred(const CredInput&) { return notYet(); }
QV_WEAK Result<void> App::DeleteCred(const std::string&) { return notYet(); }
QV_WEAK Result<CredView> App::GenerateKey(const std::string&) { return notYet(); }
QV_WEAK Result<std::string> App::ExportPrivateKey(const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<std::string> App::TestConnect(const Host&, const std::string&) { return notYet(); }
QV_WEAK Result<void> App::TrustHostKey(const std::string&) { return notYet(); }
QV_WEAK Result<std::vector<KnownHost>> App::ListKnownHosts() { return notYet(); }
QV_WEAK Result<void> App::DeleteKnownHost(const std::string&) { return notYet(); }
QV_WEAK Result<ConnectResult> App::Connect(const ConnectOpts&) { return notYet(); }
QV_WEAK Result<void> App::Write(const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<void> App::Resize(const std::string&, int64_t, int64_t) { return notYet(); }
QV_WEAK Result<void> App::Disconnect(const std::string&) { return notYet(); }
// Listing answers an empty list rather than an error.
QV_WEAK std::vector<SessInfo> App::ListSessions() { return {}; }
QV_WEAK Result<void> App::SetEncoding(const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<std::string> App::InstallPublicKey(const std::string&, const std::string&) { return notYet(); }
// Output acknowledgements are dropped.
QV_WEAK void App::ackOutput(const std::string&, int64_t) {}
// With no session ever found, sftpOf reports every session id as gone.
QV_WEAK std::shared_ptr<Session> App::sess(const std::string&) { return nullptr; }
QV_WEAK Result<std::string> App::SftpHome(const std::string&) { return notYet(); }
QV_WEAK Result<DirList> App::SftpList(const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<void> App::SftpMkdir(const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<void> App::SftpRemove(const std::string&, const std::vector<std::string>&) { return notYet(); }
QV_WEAK Result<void> App::SftpRename(const std::string&, const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<void> App::SftpChmod(const std::string&, const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<TextFile> App::SftpReadText(const std::string&, const std::string&) { return notYet(); }
QV_WEAK Result<void> App::SftpWriteText(const std::string&, const std::string&, const std::string&,
                                        const std::string&) {
    return notYet();
}
QV_WEAK Result<std::string> App::SftpUpload(const std::string&, const std::vector<std::string>&, const std::string&) {
    return notYet();
}
QV_WEAK Result<std::string> App::SftpDownload(const std::string&, const std::vector<std::string>&,
                                              const std::string&) {
    return notYet();
}
// Cancelling does nothing and reports nothing, like the other void operations here.
QV_WEAK void App::XferCancel(const std::string&) {}
// The picker and clipboard definitions in desktop.cpp replace these whenever that file is linked.
QV_WEAK Result<std::vector<std::string>> App::PickUploadFiles() { return notYet(); }
QV_WEAK Result<std::string> App::PickUploadDir() { return notYet(); }
QV_WEAK Result<std::string> App::PickLocalDir() { return notYet(); }
QV_WEAK Result<std::string> App::PickKeyFile() { return notYet(); }
QV_WEAK Result<void> App::CopyText(const std::string&) { return notYet(); }
QV_WEAK Result<std::string> App::PasteText() { return notYet(); }
// No address is opened.
QV_WEAK void App::OpenURL(const std::string&) {}
// With no remembered folder, saveDialog passes an empty start folder, and remembering a folder
// does nothing.
QV_WEAK std::string App::lastDir() { return {}; }
QV_WEAK void App::rememberDir(const std::string&) {}

}  // namespace qv
