/*
 * Plans and runs file transfers between the local disk and an SFTP server. planUpload and
 * planDownload first walk the chosen paths into a flat item list, with each folder listed before
 * its contents, plus byte and file totals. runUpload and runDownload then go through that list,
 * creating folders and moving each file through CountingSource or CountingSink. Those wrappers add
 * to XferState's done counter and check its cancel flag, while payload reads the counters for
 * progress. A download lands in a part file beside its target that is synced and renamed over it,
 * and each local folder is checked against the chosen root.
 */
#include "sftp/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sftp/remote.h"

namespace qv::sftp {

const char* const kErrCancelled = "已取消";
const char* const kPartSuffix = ".quorvel-part";

namespace fs = std::filesystem;

namespace {

// Bounds on a remote tree: a server can list a folder inside itself for ever.
constexpr int kMaxDepth = 256;
// Checked before each item joins a download plan, so a plan stops growing at this many entries.
constexpr std::size_t kMaxItems = 1000000;

// The default argument reads errno at the call, before the body builds strings, so callers invoke
// this right after the failing system call; readdir's caller passes a saved value instead.
Error sysErr(const char* op, const std::string& path, int e = errno) {
    return err(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Gives up ownership so the caller can close the descriptor itself and see close's result; the
    // destructor then does nothing.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The counting wrapper every byte of a transfer flows through: it adds to `done` and turns a
// raised cancel signal into "已取消" before touching the file.
class CountingSource : public Source {
public:
    CountingSource(XferState& x, int fd) : x_(x), fd_(fd) {}
    Result<std::size_t> read(uint8_t* buf, std::size_t n) override {
        // Cancel is checked before each read, so a transfer stops within one chunk of the flag
        // being raised.
        if (x_.cancelled) return err(kErrCancelled);
        for (;;) {
            // Returns 0 at end of file; a read cut short by a signal is retried.
            ssize_t k = ::read(fd_, buf, n);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return err(std::strerror(errno));
            x_.done += k;
            return std::size_t(k);
        }
    }
    // Reports a raised cancel as the same error read and write give.
    std::optional<Error> interrupted() override {
        if (x_.cancelled) return err(kErrCancelled);
        return std::nullopt;
    }

private:
    XferState& x_;
    int fd_;
};

class CountingSink : public Sink {
public:
    CountingSink(XferState& x, int fd) : x_(x), fd_(fd) {}
    Result<void> write(const uint8_t* buf, std::size_t n) override {
        if (x_.cancelled) return err(kErrCancelled);
        // write may take fewer bytes than asked; the loop advances past what was written and
        // counts each part.
        while (n > 0) {
            ssize_t k = ::write(fd_, buf, n);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return err(std::strerror(errno));
            x_.done += k;
            buf += k;
            n -= std::size_t(k);
        }
        return {};
    }
    std::optional<Error> interrupted() override {
        if (x_.cancelled) return err(kErrCancelled);
        return std::nullopt;
    }

private:
    XferState& x_;
    int fd_;
};

std::string lastElement(const std::string& p) {
    // Trailing slashes are dropped first, so "/srv/app/" gives "app".
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string localJoin(const std::string& dir, const std::string& name) {
    // No separator after an empty or slash-ended folder: "" with "x" gives "x", and "/" with "x"
    // gives "/x".
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Walks a local folder: the folder first, then depth first, names in byte order, links never
// followed. Relative paths use "/" between elements.
Result<void> walkLocal(const std::string& path, const std::string& rel, const std::string& remoteDir,
                       Plan<UpItem>& plan) {
    struct stat st {};
    // lstat keeps links from being followed, so a link to a folder cannot make the walk loop.
    if (::lstat(path.c_str(), &st) != 0) return sysErr("lstat", path);
    std::string remote = joinPath(remoteDir, rel);
    if (S_ISREG(st.st_mode)) {
        plan.items.push_back({path, remote, false, int64_t(st.st_size)});
        plan.total += st.st_size;
        plan.files++;
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};  // links, devices, pipes
    // The folder is listed before its contents, so the run creates it before uploading into it.
    plan.items.push_back({path, remote, true, 0});
    DIR* d = ::opendir(path.c_str());
    if (!d) return sysErr("open", path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; errno is cleared before each call, so a
    // non-zero value afterwards means an error.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr) return sysErr("readdir", path, readErr);
    // Sorting fixes the upload order whatever order the local file system lists names in.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        // rel grows as "base/sub/file" and is joined onto remoteDir: remoteDir "/srv" with rel
        // "site/a.txt" gives "/srv/site/a.txt".
        if (auto r = walkLocal(localJoin(path, n), rel + "/" + n, remoteDir, plan); !r) return r;
    }
    return {};
}

// `local` resolved through whatever links already exist must stay inside `root`.
Result<void> checkInside(const std::string& root, const std::string& local) {
    std::error_code ec;
    // weakly_canonical resolves the part of the path that exists, links included, and keeps the
    // not-yet-created tail lexical.
    fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec) return err(root + ": " + ec.message());
    fs::path p = fs::weakly_canonical(fs::absolute(local, ec), ec);
    if (ec) return err(local + ": " + ec.message());
    std::string rs = r.string(), ps = p.string();
    while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
    // The prefix must end on an element boundary: root "/home/u" accepts "/home/u/x" but not
    // "/home/user", whose next character is not '/'; a root of "/" accepts everything.
    if (ps == rs || (ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 &&
                     (rs == "/" || ps[rs.size()] == '/')))
        return {};
    return err("下载位置不在所选文件夹内：" + local);
}

Result<void> makeLocalDirs(const std::string& root, const std::string& dir) {
    // Checked before creating anything, so no folder is made outside the root.
    if (auto r = checkInside(root, dir); !r) return r;
    // mkdir -p with 0755 (less the umask), like the folders a download creates everywhere.
    std::string cur;
    std::size_t i = 0;
    while (i <= dir.size()) {
        std::size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        cur = dir.substr(0, j);
        i = j + 1;
        if (cur.empty()) continue;
        // Each prefix is created in turn: for "/a/b" the empty first element is skipped, then "/a"
        // and "/a/b" are made. EEXIST also passes for a file of that name, which the stat below
        // catches.
        if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) continue;
        return sysErr("mkdir", cur);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return sysErr("stat", dir);
    if (!S_ISDIR(st.st_mode)) return err("mkdir " + dir + ": " + std::strerror(ENOTDIR));
    return {};
}

}  // namespace

XferState::XferState(std::string x, std::string s, std::string k)
    : xid(std::move(x)), sid(std::move(s)), kind(std::move(k)), start(std::chrono::steady_clock::now()) {}

void XferState::setCur(const std::string& remote) {
    std::lock_guard lk(curMu_);
    // cur_ is a string and so sits behind a mutex; the counters are loaded one by one in payload
    // and may come from slightly different moments.
    cur_ = remote;
}

std::string XferState::cur() const {
    std::lock_guard lk(curMu_);
    return cur_;
}

// error may be null, and then no "err" key is written.
json XferState::payload(const std::string* error) const {
    json j = json::object();
    j["xid"] = xid;
    j["sid"] = sid;
    j["kind"] = kind;
    j["total"] = total.load();
    j["done"] = done.load();
    j["files"] = files.load();
    j["filesDone"] = filesDone.load();
    j["file"] = cur();
    j["elapsed"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (error) j["err"] = *error;
    return j;
}

std::string safeLocalName(const std::string& name) {
    std::string s = name;
    for (char& c : s) {
        // strchr also matches the terminating NUL when c is '\0', hence the extra test; the listed
        // characters are the ones Windows refuses in file names.
        if (std::strchr("<>:\"\\|?*", c) && c != '\0') c = '_';
    }
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    // Trailing dots and spaces were stripped just above, so "a:b. " becomes "a_b", and "." or ".."
    // end up empty and become "_".
    if (s.empty() || s == "..") return "_";
    return s;
}

std::string humanSize(int64_t n) {
    char b[64];
    if (n < 1024) {
        std::snprintf(b, sizeof b, "%lldB", static_cast<long long>(n));
        return b;
    }
    double v = double(n);
    // Divides by 1024 at each step: 1536 gives "1.5KB" and 5 GiB gives "5.0GB"; past 1024 GB the
    // value is divided once more for TB.
    for (const char* unit : {"KB", "MB", "GB"}) {
        v /= 1024;
        if (v < 1024) {
            std::snprintf(b, sizeof b, "%.1f%s", v, unit);
            return b;
        }
    }
    std::snprintf(b, sizeof b, "%.1fTB", v / 1024);
    return b;
}

Result<Plan<UpItem>> planUpload(const std::vector<std::string>& locals, const std::string& remoteDir) {
    Plan<UpItem> plan;
    for (const auto& p : locals) {
        struct stat st {};
        // stat follows links here, so a selected link is uploaded as what it points to; only the
        // walk below uses lstat.
        if (::stat(p.c_str(), &st) != 0) return sysErr("stat", p);
        if (S_ISDIR(st.st_mode)) {
            std::string base = lastElement(p);
            // The folder's own name starts rel, so its tree lands under remoteDir/name.
            if (auto r = walkLocal(p, base, remoteDir, plan); !r) return std::move(r).takeError();
        } else {
            plan.items.push_back({p, joinPath(remoteDir, lastElement(p)), false, int64_t(st.st_size)});
            plan.total += st.st_size;
            plan.files++;
        }
    }
    return plan;
}

namespace {

Result<void> walkRemote(Client& c, const std::string& path, const Attrs& a, const std::string& parent,
                        const std::string& localDir, int depth, Plan<DlItem>& plan) {
    // depth counts levels below the selected folder; together with the item cap it stops a listing
    // that contains itself.
    if (depth > kMaxDepth) return err("远程文件夹层级过深：" + path);
    if (plan.items.size() >= kMaxItems) return err("要下载的条目过多（超过 100 万）");
    // The path below the folder that holds the selection; remote names were checked by the
    // client (no "/", never "." or ".."), and each still passes safeLocalName.
    std::string rel = parent == "." ? path : parent == "/" ? path.substr(1) : path.substr(parent.size() + 1);
    std::string local = localDir;
    std::size_t i = 0;
    // rel comes from stripping parent: with parent "/srv" and path "/srv/app/a.txt" it is
    // "app/a.txt", with parent "/" only the leading slash goes, and with "." the path is kept; the
    // loop joins each element onto localDir.
    while (i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        // Each element passes through safeLocalName on its own before it is joined.
        local = localJoin(local, safeLocalName(rel.substr(i, j - i)));
        i = j + 1;
    }
    if (a.isRegular()) {
        plan.items.push_back({path, local, false, int64_t(a.size)});
        plan.total += int64_t(a.size);
        plan.files++;
        return {};
    }
    // Type comes from the listing attributes, so links, devices and other types are skipped rather
    // than followed.
    if (!a.isDir()) return {};
    plan.items.push_back({path, local, true, 0});
    auto ents = c.readDir(path);
    // An unreadable folder keeps its folder item but adds no children and no error.
    if (!ents) return {};  // planned as an empty folder
    for (const auto& e : *ents) {
        if (auto r = walkRemote(c, joinPath(path, e.name), e.attrs, parent, localDir, depth + 1, plan); !r)
            return r;
    }
    return {};
}

}  // namespace

Result<Plan<DlItem>> planDownload(Client& c, const std::vector<std::string>& remotes, const std::string& localDir) {
    Plan<DlItem> plan;
    for (const auto& p : remotes) {
        auto st = c.stat(p);
        if (!st) return sftpErr(st.error(), p);
        // stat follows links, so this branch also takes a link to a folder; the walk is then given
        // lstat's attributes, under which such a link is neither file nor folder and adds nothing.
        if (st->isDir()) {
            std::string path = cleanPath(p);
            std::string parent = parentPath(path);
            auto lst = c.lstat(path);
            // A selection whose lstat fails is skipped without an error.
            if (!lst) continue;
            if (auto r = walkRemote(c, path, *lst, parent, localDir, 0, plan); !r) return std::move(r).takeError();
        } else {
            // A file keeps only its last element, made local-safe, directly under localDir.
            std::string local = localJoin(localDir, safeLocalName(lastElement(p)));
            plan.items.push_back({p, local, false, int64_t(st->size)});
            plan.total += int64_t(st->size);
            plan.files++;
        }
    }
    return plan;
}

Result<void> uploadOne(XferState& x, Client& c, const std::string& local, const std::string& remote) {
    Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return sysErr("open", local);
    auto h = c.open(remote, OPEN_WRITE | OPEN_CREAT | OPEN_TRUNC);
    if (!h) return sftpErr(h.error(), remote);
    CountingSource src(x, fd.fd);
    // The local descriptor is closed by Fd on every return.
    auto r = c.uploadThenClose(*h, src);
    if (!r) return err(remote + ": " + r.error());
    return {};
}

Result<void> downloadOne(XferState& x, Client& c, const std::string& remote, const std::string& local,
                         const std::string& root, int64_t sizeHint) {
    auto h = c.open(remote, OPEN_READ);
    if (!h) return sftpErr(h.error(), remote);
    struct Closer {
        Client& c;
        Handle& h;
        // Closes the remote handle on every return, the early ones below included.
        ~Closer() { c.closeHandleNoWait(h); }
    } closer{c, *h};

    // A bare file name has no parent, so "." is used.
    std::string dir = fs::path(local).parent_path().string();
    if (dir.empty()) dir = ".";
    if (auto r = makeLocalDirs(root, dir); !r) return r;

    std::string part = local + kPartSuffix;
    // A stale part file (or a link planted under its name) is replaced, never written through.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return sysErr("remove", part);
    // O_EXCL fails if anything has appeared at the name since the unlink, and O_NOFOLLOW refuses a
    // link there.
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.fd < 0) return sysErr("open", part);

    CountingSink sink(x, fd.fd);
    // A negative size hint is clamped to 0 before it becomes unsigned.
    Result<uint64_t> copied = c.download(*h, sink, uint64_t(std::max<int64_t>(sizeHint, 0)));
    Result<void> closed;
    if (copied) {
        // On disk before it takes the final name, so that a crash never leaves a short file
        // where the old one was.
        if (::fsync(fd.fd) != 0) closed = sysErr("fsync", part);
    }
    // A close error is kept only when fsync has not already failed, so the first error is the one
    // reported.
    if (::close(fd.release()) != 0 && closed) closed = sysErr("close", part);
    // On any failure the part file is removed and the error names the remote path.
    if (!copied || !closed) {
        ::unlink(part.c_str());
        return err(remote + ": " + (!copied ? copied.error() : closed.error()));
    }
    // rename() replaces the old file in one step: it is there, whole, until the new one is.
    if (::rename(part.c_str(), local.c_str()) != 0) {
        // The error is built before unlink runs, so errno still belongs to rename.
        Error e = sysErr("rename", local);
        ::unlink(part.c_str());
        return e;
    }
    return {};
}

Result<void> runUpload(XferState& x, Client& c, const Plan<UpItem>& plan, const std::string& remoteDir,
                       const LogFn& log) {
    // Totals are published before the first file, so progress has its full size from the start.
    x.total = plan.total;
    x.files = plan.files;
    for (const auto& it : plan.items) {
        // Also checked between items, so a cancel raised while folders are made stops before the
        // next file.
        if (x.cancelled) return err(kErrCancelled);
        if (it.dir) {
            // Folders come before their contents in the plan, so each file's remote folder exists
            // by the time it is uploaded.
            if (auto r = mkdirAll(c, it.remote); !r) return sftpErr(r.error(), it.remote);
            continue;
        }
        x.setCur(it.remote);
        if (auto r = uploadOne(x, c, it.local, it.remote); !r) {
            log("上传", it.remote + " 失败: " + r.error(), false);
            return r;
        }
        // Counts only completed files; a failed file is logged and ends the whole run.
        x.filesDone++;
    }
    log("上传", std::to_string(plan.files) + " 个文件 " + humanSize(plan.total) + " → " + remoteDir, true);
    return {};
}

Result<void> runDownload(XferState& x, Client& c, const Plan<DlItem>& plan, const std::string& localDir,
                         const LogFn& log) {
    x.total = plan.total;
    x.files = plan.files;
    for (const auto& it : plan.items) {
        if (x.cancelled) return err(kErrCancelled);
        if (it.dir) {
            // A folder failure returns without a log line, unlike a file failure.
            if (auto r = makeLocalDirs(localDir, it.local); !r) return r;
            continue;
        }
        x.setCur(it.remote);
        if (auto r = downloadOne(x, c, it.remote, it.local, localDir, it.size); !r) {
            log("下载", it.remote + " 失败: " + r.error(), false);
            return r;
        }
        x.filesDone++;
    }
    // The summary uses the planned totals, not the bytes counted in done.
    log("下载", std::to_string(plan.files) + " 个文件 " + humanSize(plan.total) + " → " + localDir, true);
    return {};
}

}  // namespace qv::sftp
