// The one application object: all live state of the core and every operation the page calls.
//
// Locks: `mu` guards the vault state, `smu` the three live tables. No code holds both at once,
// and nothing does network I/O or emits an event under either.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/types.h"
#include "common/json.h"
#include "common/result.h"
#include "common/scheduler.h"
#include "common/secure.h"
#include "session/types.h"
#include "sftp/types.h"
#include "shell/shell.h"
#include "vault/records.h"
#include "vault/vaultfile.h"

namespace qv {

class Session;

extern const char* const kErrLocked;       // "已锁定，请先解锁"
extern const char* const kErrWrongMaster;  // "主密码错误"
extern const char* const kVersion;         // "1.0.1"

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- process hooks ---
    void startup(Shell* shell);
    void shutdown();
    void emit(const std::string& name, const json& payload);

    // --- core and vault ---
    StatusInfo Status();
    Result<void> InitVault(const std::string& master);
    Result<void> Unlock(const std::string& master);
    void Lock();
    Result<void> ChangeMaster(const std::string& oldPw, const std::string& newPw);
    Result<std::vector<LogEntry>> ListLogs(const std::string& filter, int64_t limit);
    Result<void> ClearLogs();
    Result<Settings> GetSettings();
    Result<void> SaveSettings(const Settings& s);

    // --- hosts and credentials ---
    Result<std::vector<Host>> ListHosts();
    Result<std::vector<std::string>> ListGroups();
    Result<void> SaveGroups(const std::vector<std::string>& groups);
    Result<Host> SaveHost(const Host& h);
    Result<void> DeleteHost(const std::string& id);
    Result<std::vector<CredView>> ListCreds();
    Result<CredView> SaveCred(const CredInput& in);
    Result<void> DeleteCred(const std::string& id);
    Result<CredView> GenerateKey(const std::string& name);
    Result<std::string> ExportPrivateKey(const std::string& id, const std::string& master);

    // --- SSH sessions ---
    Result<std::string> TestConnect(const Host& h, const std::string& password);
    Result<void> TrustHostKey(const std::string& hostPort);
    Result<std::vector<KnownHost>> ListKnownHosts();
    Result<void> DeleteKnownHost(const std::string& hostPort);
    Result<ConnectResult> Connect(const ConnectOpts& o);
    Result<void> Write(const std::string& sid, const std::string& data);
    Result<void> Resize(const std::string& sid, int64_t cols, int64_t rows);
    Result<void> Disconnect(const std::string& sid);
    std::vector<SessInfo> ListSessions();
    Result<void> SetEncoding(const std::string& sid, const std::string& charset);
    Result<std::string> InstallPublicKey(const std::string& sid, const std::string& credId);

    // --- SFTP ---
    Result<std::string> SftpHome(const std::string& sid);
    Result<DirList> SftpList(const std::string& sid, const std::string& path);
    Result<void> SftpMkdir(const std::string& sid, const std::string& path);
    Result<void> SftpRemove(const std::string& sid, const std::vector<std::string>& paths);
    Result<void> SftpRename(const std::string& sid, const std::string& from, const std::string& to);
    Result<void> SftpChmod(const std::string& sid, const std::string& path, const std::string& mode);
    Result<TextFile> SftpReadText(const std::string& sid, const std::string& path);
    Result<void> SftpWriteText(const std::string& sid, const std::string& path, const std::string& content,
                               const std::string& charset);
    Result<std::string> SftpUpload(const std::string& sid, const std::vector<std::string>& localPaths,
                                   const std::string& remoteDir);
    Result<std::string> SftpDownload(const std::string& sid, const std::vector<std::string>& remotePaths,
                                     const std::string& localDir);
    void XferCancel(const std::string& xid);

    // --- desktop services ---
    Result<std::vector<std::string>> PickUploadFiles();
    Result<std::string> PickUploadDir();
    Result<std::string> PickLocalDir();
    Result<std::string> PickKeyFile();
    Result<void> CopyText(const std::string& text);
    Result<std::string> PasteText();
    void OpenURL(const std::string& url);

    // Flow control, not an operation: the page has processed `bytes` bytes of a session's
    // "term:data" output (counted after Base64 decoding); see handleMessage in bridge.h.
    void ackOutput(const std::string& sid, int64_t bytes);

    // --- internal routines shared across areas ---
    // Adds an operation-log record from any thread (kept in memory while locked).
    void log(LogEntry e);
    // Same, for code that already holds `mu`.
    void addLog(LogEntry e);
    // Write the vault now / within 2 s / now if a delayed save is pending. Caller holds `mu`.
    Result<void> saveLocked();
    void saveLater();
    void flushLocked();
    // Derives a key from `master` outside `mu` and checks it against the vault file.
    Result<void> verifyMaster(const std::string& master);
    // The live session with this id, or nullptr.
    std::shared_ptr<Session> sess(const std::string& sid);
    std::string lastDir();
    void rememberDir(const std::string& dir);

    // Injectable for tests: the wall clock in Unix seconds and the back-off's sleep.
    std::function<int64_t()> clock;
    std::function<void(std::chrono::milliseconds)> sleeper;
    // Delay of the delayed save; tests may shorten it.
    std::chrono::milliseconds saveDelay{2000};

    // --- fields, in the documented order ---
    Shell* ctx = nullptr;
    std::function<void(const std::string&, const json&)> emitFn;

    std::mutex mu;
    std::unique_ptr<VaultData> data;
    SecureBytes key;
    VaultFile hdr;
    std::vector<LogEntry> pending;
    int64_t failCnt = 0;
    Scheduler::Handle saveTick = 0;  // 0: no save pending
    // Times the vault was locked; Unlock reads the file without mu and must notice that a Lock
    // wrote a newer file after that read.
    uint64_t lockCount = 0;

    std::mutex smu;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    std::map<std::string, std::function<void()>> xfers;
    std::map<std::string, KnownHost> pendKeys;

    // Runs the delayed save (and other short timers of the core) on one thread.
    Scheduler sched;
};

}  // namespace qv
