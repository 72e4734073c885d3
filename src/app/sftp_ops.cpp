// The file panel's operations: remote files, text editing and transfers over each session's one
// SFTP channel. Errors here are the sentences the page shows.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "session/charset.h"
#include "session/session.h"
#include "sftp/client.h"
#include "sftp/remote.h"
#include "sftp/textfile.h"
#include "sftp/transfer.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

// The page's sentence for a session that is gone or closed.
const char* const kErrGone = "会话已断开";
// Progress events come this often while a transfer runs, whatever its speed.
constexpr auto kProgressEvery = 300ms;

// The session's SFTP client, opened on first use. The session's lock is held for the whole
// opening, so two operations racing to open never make two channels, and a session that has
// closed never gets a new one.
Result<std::shared_ptr<sftp::Client>> sftpc(Session& s) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.closed) return err(kErrGone);
    if (s.sftpCli) return s.sftpCli;
    const std::string failed = "打开 SFTP 失败（服务器可能没启用 sftp 子系统）: ";
    auto ch = s.openSubsystem("sftp");
    if (!ch) return err(failed + ch.error());
    sftp::Options o;  // concurrent reads and writes, 64 requests in flight per file
    auto c = sftp::Client::start(std::move(ch.value()), o);
    if (!c) return err(failed + c.error());
    // Cached only once the client has started, so a failed open leaves nothing behind and the next
    // call tries again.
    s.sftpCli = c.value();
    return c.value();
}

// Keeps the session and its client together for the length of one operation.
struct Sftp {
    std::shared_ptr<Session> s;
    std::shared_ptr<sftp::Client> c;
};

Result<Sftp> sftpOf(App& app, const std::string& sid) {
    auto s = app.sess(sid);
    if (!s) return err(kErrGone);
    auto c = sftpc(*s);
    if (!c) return std::move(c).takeError();
    return Sftp{std::move(s), std::move(c.value())};
}

// log takes mu itself, so record must be called without mu held; log also stamps the time and
// queues the entry while the vault is locked.
void record(App& app, const std::string& host, const std::string& addr, const std::string& action,
            const std::string& detail, bool ok) {
    LogEntry e;
    e.host = host;
    e.addr = addr;
    e.action = action;
    e.detail = detail;
    e.ok = ok;
    app.log(std::move(e));
}

void record(App& app, const Session& s, const std::string& action, const std::string& detail, bool ok) {
    record(app, s.name, s.addr, action, detail, ok);
}

const sftp::GbCodec& gbCodec() {
    static const sftp::GbCodec codec{
        [](std::string_view in) { return gb18030Decode(in, false).utf8; },
        [](std::string_view in) { return gb18030Encode(in); },
    };
    return codec;
}

// Creates the transfer, enters its cancel function in `xfers` and starts its task; gives the id.
std::string startXfer(App& app, const std::string& sid, const std::string& kind,
                      std::function<Result<void>(sftp::XferState&)> work) {
    auto x = std::make_shared<sftp::XferState>(newID(), sid, kind);
    {
        std::lock_guard<std::mutex> lk(app.smu);
        // Cancelling only raises the flag; the work has to notice it.
        app.xfers[x->xid] = [x] { x->cancelled = true; };
    }
    // Runs detached and captures app by reference, so the App has to outlive every transfer still
    // running.
    std::thread([&app, x, work = std::move(work)] {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        // Emits progress each interval until stop is set; the first tick comes one interval in, so
        // a transfer shorter than that sends only its done event.
        std::thread progress([&] {
            std::unique_lock<std::mutex> lk(m);
            auto next = std::chrono::steady_clock::now() + kProgressEvery;
            while (!cv.wait_until(lk, next, [&] { return stop; })) {
                // m is released during the emit so the task thread can set stop without waiting on
                // a slow emit.
                lk.unlock();
                app.emit("xfer:progress", x->payload());
                lk.lock();
                // A slow emit skips ticks rather than bunching them.
                auto now = std::chrono::steady_clock::now();
                // Example: a tick due at 300 ms whose emit ends at 1000 ms gives next 600, already
                // past, so next becomes 1300.
                next += kProgressEvery;
                if (next <= now) next = now + kProgressEvery;
            }
        });
        Result<void> r = work(*x);
        {
            // stop changes under m so the progress thread cannot test it and then miss the notify.
            std::lock_guard<std::mutex> lk(m);
            stop = true;
        }
        cv.notify_all();
        // Joined before the done event, so no progress event can follow done.
        progress.join();
        x->cancelled = true;  // the signal is always raised once the work has ended
        {
            std::lock_guard<std::mutex> lk(app.smu);
            app.xfers.erase(x->xid);
        }
        if (r) app.emit("xfer:done", x->payload());
        else app.emit("xfer:done", x->payload(&r.error()));
    }).detach();
    // The id comes back at once; the outcome arrives only through the done event.
    return x->xid;
}

// Octal digits only (leading zeros allowed), fitting in 32 bits; nullopt otherwise.
std::optional<uint32_t> parseOctal(const std::string& text) {
    // Surrounding whitespace is trimmed; empty or all-space text gives nullopt.
    auto b = text.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return std::nullopt;
    auto e = text.find_last_not_of(" \t\r\n\v\f");
    std::string s = text.substr(b, e - b + 1);
    uint64_t v = 0;
    for (char c : s) {
        // Any non-octal character rejects the whole text: 0755 gives 493, while 758 and -1 give
        // nullopt.
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + uint64_t(c - '0');
        // Checked after each digit, so 37777777777 (0xFFFFFFFF) is accepted and 40000000000
        // refused.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(v);
}

}  // namespace

Result<std::string> App::SftpHome(const std::string& sid) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    return o->c->realpath(".");
}

Result<DirList> App::SftpList(const std::string& sid, const std::string& path) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    return sftp::listDir(*o->c, path);
}

Result<void> App::SftpMkdir(const std::string& sid, const std::string& path) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    // Failures become page sentences naming the path and are not logged; only success is.
    if (auto r = sftp::mkdirAll(*o->c, path); !r) return sftp::sftpErr(r.error(), path);
    record(*this, *o->s, "新建目录", path, true);
    return {};
}

Result<void> App::SftpRemove(const std::string& sid, const std::vector<std::string>& paths) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    // Every path is checked before anything is deleted.
    for (const auto& p : paths) {
        std::string c = sftp::cleanPath(p);
        // A relative path is refused along with protected ones, so every path has to clean to an
        // absolute one.
        if (c.empty() || c[0] != '/' || sftp::isProtectedDir(c)) return err("拒绝删除系统关键目录：" + c);
    }
    for (const auto& p : paths) {
        std::string path = sftp::cleanPath(p);
        // lstat, so a symbolic link is removed itself rather than the tree it points to; only real
        // directories go to removeTree.
        auto st = o->c->lstat(path);
        if (!st) return sftp::sftpErr(st.error(), path);
        Result<void> r = st->isDir() ? sftp::removeTree(*o->c, path) : o->c->remove(path);
        // The first failure stops the loop; paths already removed stay removed and logged.
        if (!r) {
            record(*this, *o->s, "删除", path + " 失败: " + r.error(), false);
            return sftp::sftpErr(r.error(), path);
        }
        record(*this, *o->s, "删除", path, true);
    }
    return {};
}

Result<void> App::SftpRename(const std::string& sid, const std::string& from, const std::string& to) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    // Refuses when anything, even a dangling link, already has the target name.
    if (o->c->lstat(to)) return err("目标已存在：" + to);
    // posixRename is tried first; if it fails for any reason plain rename is tried, and only its
    // error is reported, against the source path.
    if (!o->c->posixRename(from, to)) {
        if (auto r = o->c->rename(from, to); !r) return sftp::sftpErr(r.error(), from);
    }
    record(*this, *o->s, "重命名", from + " → " + to, true);
    return {};
}

Result<void> App::SftpChmod(const std::string& sid, const std::string& path, const std::string& mode) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    auto v = parseOctal(mode);
    // 07777 admits the setuid, setgid and sticky bits with the usual nine: 755 gives 0755, while
    // 10000 is over and refused.
    if (!v || *v > 07777) return err("权限格式不对，例如 755 / 644");
    if (auto r = o->c->setPerm(path, *v); !r) return sftp::sftpErr(r.error(), path);
    char oct[16];
    std::snprintf(oct, sizeof oct, "%o", *v);
    record(*this, *o->s, "改权限", path + " → " + oct, true);
    return {};
}

Result<TextFile> App::SftpReadText(const std::string& sid, const std::string& path) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    return sftp::readText(*o->c, path, gbCodec());
}

Result<void> App::SftpWriteText(const std::string& sid, const std::string& path, const std::string& content,
                                const std::string& charset) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    // Writing uses the same codec as reading; a failed write is returned as it is and not logged.
    if (auto r = sftp::writeText(*o->c, path, content, charset, gbCodec()); !r) return r;
    record(*this, *o->s, "编辑保存", path, true);
    return {};
}

Result<std::string> App::SftpUpload(const std::string& sid, const std::vector<std::string>& localPaths,
                                    const std::string& remoteDir) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    if (localPaths.empty()) return err("没有选择文件");
    // Planning happens before the transfer starts, so its errors come back from this call rather
    // than through a done event.
    auto plan = sftp::planUpload(localPaths, remoteDir);
    if (!plan) return std::move(plan).takeError();
    // The log function copies the session's name and address, so entries written after the session
    // closes still name the host.
    auto log = [this, host = o->s->name, addr = o->s->addr](const std::string& a, const std::string& d, bool ok) {
        record(*this, host, addr, a, d, ok);
    };
    return startXfer(*this, sid, "upload",
                     [c = o->c, plan = std::move(plan.value()), remoteDir, log](sftp::XferState& x) {
                         return sftp::runUpload(x, *c, plan, remoteDir, log);
                     });
}

Result<std::string> App::SftpDownload(const std::string& sid, const std::vector<std::string>& remotePaths,
                                      const std::string& localDir) {
    auto o = sftpOf(*this, sid);
    if (!o) return std::move(o).takeError();
    if (localDir.empty()) return err("没有选择保存目录");
    // Download planning queries the server through the client, so it runs here on the caller's
    // thread before the transfer begins.
    auto plan = sftp::planDownload(*o->c, remotePaths, localDir);
    if (!plan) return std::move(plan).takeError();
    auto log = [this, host = o->s->name, addr = o->s->addr](const std::string& a, const std::string& d, bool ok) {
        record(*this, host, addr, a, d, ok);
    };
    return startXfer(*this, sid, "download",
                     [c = o->c, plan = std::move(plan.value()), localDir, log](sftp::XferState& x) {
                         return sftp::runDownload(x, *c, plan, localDir, log);
                     });
}

// The cancel function is copied under smu and called outside it; an unknown or finished id does
// nothing.
void App::XferCancel(const std::string& xid) {
    std::function<void()> cancel;
    {
        std::lock_guard<std::mutex> lk(smu);
        auto it = xfers.find(xid);
        if (it != xfers.end()) cancel = it->second;
    }
    if (cancel) cancel();
}

}  // namespace qv
