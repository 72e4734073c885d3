// File and folder transfers between the local disk and a remote side: planning (walking the
// trees), running one item after another, and the counters the progress events report.
//
// A transfer is planned inside the page's call and then run on a task of its own; the App owns
// the tasks, the table of running transfers and the events (app/sftp_ops.cpp). Everything here
// works on one XferState and one Client and knows nothing of sessions or the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "sftp/client.h"

namespace qv::sftp {

extern const char* const kErrCancelled;  // "已取消"
extern const char* const kPartSuffix;    // ".quorvel-part"

// One running transfer. Counters are atomic: the progress task reads them while the transfer
// task (and the client, inside a file) updates them.
class XferState {
public:
    XferState(std::string xid, std::string sid, std::string kind);

    const std::string xid, sid, kind;
    const std::chrono::steady_clock::time_point start;
    std::atomic<bool> cancelled{false};
    std::atomic<int64_t> total{0}, done{0}, files{0}, filesDone{0};

    void setCur(const std::string& remote);
    std::string cur() const;

    // The event payload: xid, sid, kind, total, done, files, filesDone, file, elapsed (and err
    // when `error` is given).
    json payload(const std::string* error = nullptr) const;

private:
    mutable std::mutex curMu_;
    std::string cur_;
};

struct UpItem {
    std::string local, remote;
    bool dir = false;
    int64_t size = 0;
};

struct DlItem {
    std::string remote, local;
    bool dir = false;
    int64_t size = 0;
};

template <class Item>
struct Plan {
    std::vector<Item> items;
    int64_t total = 0;  // bytes of all files
    int64_t files = 0;  // items that are files
};

// Examines each local path (following links) and walks folders (not following links inside
// them, names in byte order). A path that cannot be examined or walked fails the plan.
Result<Plan<UpItem>> planUpload(const std::vector<std::string>& locals, const std::string& remoteDir);

// STATs each remote path (a failure is sftpErr for it) and walks remote folders in listing
// order; entries that cannot be examined are skipped. Every local path lies below `localDir`:
// each remote name passes through safeLocalName. A tree deeper than 256 levels or with more
// than a million entries (a server that lists without end) fails the plan.
Result<Plan<DlItem>> planDownload(Client& c, const std::vector<std::string>& remotes, const std::string& localDir);

// Records the run writes to the operation log: action, detail, success.
using LogFn = std::function<void(const std::string& action, const std::string& detail, bool ok)>;

Result<void> runUpload(XferState& x, Client& c, const Plan<UpItem>& plan, const std::string& remoteDir,
                       const LogFn& log);
Result<void> runDownload(XferState& x, Client& c, const Plan<DlItem>& plan, const std::string& localDir,
                         const LogFn& log);

// One file up: WRITE|CREAT|TRUNC without attributes (an existing file keeps its mode).
Result<void> uploadOne(XferState& x, Client& c, const std::string& local, const std::string& remote);
// One file down into "<local>.quorvel-part", synced and renamed over `local` only when complete;
// on any failure the part file is removed and `local` is untouched. `root` is the folder the
// user chose: a local path whose folder resolves outside it (a link planted in the folder) is
// refused.
// `sizeHint` is the planned size (it shapes the read requests only).
Result<void> downloadOne(XferState& x, Client& c, const std::string& remote, const std::string& local,
                         const std::string& root, int64_t sizeHint);

// A remote name usable as one local file name: <>:"\|?* become "_", trailing dots and blanks
// go, and "", "." or ".." become "_".
std::string safeLocalName(const std::string& name);

// "0B", "1023B", "1.0KB", "1.5KB", "1.0MB", "1.0TB".
std::string humanSize(int64_t n);

}  // namespace qv::sftp
