// The operations of terminal sessions and known hosts.
#include <algorithm>
#include <chrono>
#include <cctype>

#include "app/app.h"
#include "app/session_hooks.h"
#include "session/dial.h"
#include "session/install.h"
#include "session/session.h"
#include "ssh/connection.h"

namespace qv {

namespace {
// The page's sentence for a session id no longer in the table.
const char* const kErrGone = "会话已断开";
}  // namespace

// The ordinary definition that replaces the weak one; a null pointer is ignored.
void closeSession(const std::shared_ptr<Session>& s, const std::string& reason) {
    if (s) s->close(reason);
}

// Looks up under smu only; the returned pointer keeps the session alive after the lock is
// released, even if it then leaves the table.
std::shared_ptr<Session> App::sess(const std::string& sid) {
    std::lock_guard<std::mutex> lk(smu);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
}

// Acknowledgements for an unknown or closed session id are dropped.
void App::ackOutput(const std::string& sid, int64_t bytes) {
    if (auto s = sess(sid)) s->ack(bytes);
}

// Dials once to prove the address, port and credentials, then closes the connection without
// opening a session or storing anything.
Result<std::string> App::TestConnect(const Host& host, const std::string& password) {
    Host h = host;
    if (h.port == 0) h.port = 22;
    // all_of is true on an empty range, so an empty user is refused just like an all-space one.
    bool blank = std::all_of(h.user.begin(), h.user.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) return err("用户名必填（一般是 root）");
    const auto t0 = std::chrono::steady_clock::now();
    DialOutcome d = dialHost(*this, h, password);
    if (d.error) return err(*d.error);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::string ident = d.conn->serverIdent();
    d.conn->close();
    return "连接成功（" + d.label + "，" + ident + "，耗时 " + std::to_string(ms) + "ms）";
}

// The offer is taken out of pendKeys under smu and that lock dropped before mu is taken, so an
// offer can be trusted only once; a second call reports none pending.
Result<void> App::TrustHostKey(const std::string& hostPort) {
    KnownHost offer;
    {
        std::lock_guard<std::mutex> lk(smu);
        auto it = pendKeys.find(hostPort);
        if (it == pendKeys.end()) return err("没有待确认的指纹，请重新连接");
        offer = it->second;
        pendKeys.erase(it);
    }
    std::lock_guard<std::mutex> lk(mu);
    if (!data) return err(kErrLocked);
    bool replaced = false;
    // An entry with the same host and port is overwritten; otherwise the offer is appended.
    for (auto& k : data->knownHosts)
        if (k->hostPort == hostPort) {
            *k = offer;
            replaced = true;
            break;
        }
    if (!replaced) data->knownHosts.push_back(std::make_shared<KnownHost>(offer));
    LogEntry e;
    e.time = clock();
    e.addr = hostPort;
    e.action = "信任指纹";
    e.detail = offer.keyType + " " + offer.finger;
    e.ok = true;
    // addLog, not log, because mu is already held and log would lock it again.
    addLog(e);
    return saveLocked();
}

Result<std::vector<KnownHost>> App::ListKnownHosts() {
    std::lock_guard<std::mutex> lk(mu);
    if (!data) return err(kErrLocked);
    std::vector<KnownHost> out;
    for (auto& k : data->knownHosts) out.push_back(*k);
    std::stable_sort(out.begin(), out.end(),
                     [](const KnownHost& a, const KnownHost& b) { return a.hostPort < b.hostPort; });
    return out;
}

Result<void> App::DeleteKnownHost(const std::string& hostPort) {
    std::lock_guard<std::mutex> lk(mu);
    if (!data) return err(kErrLocked);
    auto& v = data->knownHosts;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& k) { return k->hostPort == hostPort; });
    // Deleting an unknown entry succeeds without saving.
    if (it == v.end()) return Result<void>();
    v.erase(it);
    return saveLocked();
}

Result<ConnectResult> App::Connect(const ConnectOpts& o) {
    Host h;
    int64_t keepAlive = 0;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (!data) return err(kErrLocked);
        auto it = std::find_if(data->hosts.begin(), data->hosts.end(), [&](const auto& x) { return x->id == o.hostId; });
        if (it == data->hosts.end()) return err("主机不存在");
        // The host is copied and the lock released before dialing, so a slow network does not hold
        // up other vault operations.
        h = **it;
        keepAlive = data->settings.keepAliveSec;
    }
    const std::string addr = hostPort(h);
    DialOutcome d = dialHost(*this, h, o.password);
    if (d.error) {
        const std::string& e = *d.error;
        // A missing password and a new host key are returned without a log entry; every other dial
        // failure is logged as a failed connect.
        if (e != "NEED_PASSWORD" && e.rfind("HOSTKEY_NEW", 0) != 0) {
            LogEntry le;
            le.host = h.name;
            le.addr = addr;
            le.action = "连接";
            le.detail = d.label + " " + e;
            le.ok = false;
            log(le);
        }
        return err(e);
    }
    auto conn = d.conn;
    auto ch = conn->openSession(ssh::Inflow::Bounded);
    if (!ch) {
        conn->close();
        return std::move(ch).takeError();
    }
    // libssh 0.10 cannot send terminal modes or pixel sizes with the request (see
    // Channel::requestPty); the server's defaults apply, which for a pty include ECHO.
    const int cols = o.cols < 20 ? 120 : static_cast<int>(o.cols);
    // Sizes below 20 columns or 5 rows are replaced by 120 by 32, so a page reporting 10 columns
    // gets 120.
    const int rows = o.rows < 5 ? 32 : static_cast<int>(o.rows);
    if (auto r = (*ch)->requestPty("xterm-256color", cols, rows); !r) {
        (*ch)->close();
        conn->close();
        return err("申请终端失败: " + r.error());
    }
    if (auto r = (*ch)->requestShell(); !r) {
        (*ch)->close();
        conn->close();
        return err("启动 shell 失败: " + r.error());
    }
    Session::Params p;
    p.id = newID();
    p.hostId = h.id;
    p.name = h.name;
    p.addr = addr;
    p.user = h.user;
    p.enc = h.encoding;
    p.client = conn;
    p.shell = ch.value();
    p.keepAliveSec = keepAlive;
    auto s = std::make_shared<Session>(*this, std::move(p));
    {
        std::lock_guard<std::mutex> lk(smu);
        // The session is in the table before start runs, so sess finds it by id from the first
        // moment it is live.
        sessions[s->id] = s;
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        // The vault may have locked during the dial; then the last-use time and log entry are
        // skipped.
        if (data) {
            for (auto& x : data->hosts)
                if (x->id == h.id) {
                    x->lastUsed = clock();
                    break;
                }
            LogEntry le;
            le.host = h.name;
            le.addr = addr;
            le.action = "连接";
            le.detail = h.user + " / " + d.label;
            le.ok = true;
            addLog(le);
            // The connection stands whatever this deferred save does; its outcome does not change
            // the result.
            saveLater();
        }
    }
    s->start();
    return ConnectResult{s->id, d.banner};
}

Result<void> App::Write(const std::string& sid, const std::string& text) {
    auto s = sess(sid);
    if (!s) return err(kErrGone);
    return s->write(text);
}

Result<void> App::Resize(const std::string& sid, int64_t cols, int64_t rows) {
    auto s = sess(sid);
    if (!s) return err(kErrGone);
    // Sizes below 2 are ignored as success, and each side is capped at 100000 before narrowing to
    // int, so 200000 columns become 100000.
    if (cols < 2 || rows < 2) return Result<void>();
    return s->resize(static_cast<int>(std::min<int64_t>(cols, 100000)), static_cast<int>(std::min<int64_t>(rows, 100000)));
}

// An unknown id is success too, so disconnecting twice is harmless.
Result<void> App::Disconnect(const std::string& sid) {
    if (auto s = sess(sid)) s->close("手动断开");
    return Result<void>();
}

std::vector<SessInfo> App::ListSessions() {
    std::lock_guard<std::mutex> lk(smu);
    std::vector<SessInfo> out;
    for (auto& [id, s] : sessions) out.push_back(SessInfo{s->id, s->hostId, s->name, s->addr, s->user});
    return out;
}

Result<void> App::SetEncoding(const std::string& sid, const std::string& charset) {
    auto s = sess(sid);
    if (!s) return err(kErrGone);
    // Whatever switchEncoding does with the charset, this always reports success.
    s->switchEncoding(charset);
    return Result<void>();
}

Result<std::string> App::InstallPublicKey(const std::string& sid, const std::string& credId) {
    auto s = sess(sid);
    if (!s) return err(kErrGone);
    std::string line, credName;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (!data) return err(kErrLocked);
        // The credential must exist and be a key; its public key line and name are copied so the
        // lock is released before the remote command runs.
        std::shared_ptr<Cred> c;
        for (auto& x : data->creds)
            if (x->id == credId) {
                c = x;
                break;
            }
        if (!c || c->kind != "key") return err("请选一个密钥类凭据");
        line = c->publicKey;
        credName = c->name;
    }
    // No command means the credential holds no public key.
    auto cmd = installKeyCommand(line);
    if (!cmd) return err("这个密钥凭据缺少公钥，请重新导入私钥");
    Session::CmdResult r = s->runCmd(*cmd);
    if (r.error) return err("安装失败: " + *r.error + " " + r.output);
    // Output containing ADDED is read as a new install, anything else as a key already present.
    std::string result = r.output.find("ADDED") != std::string::npos
                             ? "公钥已安装到 " + s->user + "@" + s->addr + " 的 ~/.ssh/authorized_keys"
                             : "公钥已存在，无需重复安装";
    LogEntry le;
    le.host = s->name;
    le.addr = s->addr;
    le.action = "安装公钥";
    le.detail = credName;
    le.ok = true;
    // log, not addLog, since mu is not held at this point.
    log(le);
    return result;
}

}  // namespace qv
