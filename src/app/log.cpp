// The operation log: what the user did to servers, kept inside the vault.
#include "app/app.h"
#include "common/text.h"

namespace qv {

namespace {
constexpr std::size_t kMaxLogs = 5000;
constexpr int64_t kDefaultListLimit = 500;
}  // namespace

// The time is stamped before locking, and while the vault is locked the entry waits in pending
// rather than being dropped.
void App::log(LogEntry e) {
    if (e.time == 0) e.time = clock();
    std::lock_guard lk(mu);
    if (data) {
        addLog(std::move(e));
        saveLater();
    } else {
        pending.push_back(std::move(e));
    }
}

// Every shown caller holds mu; only the newest 5000 entries stay, so adding the 5001st drops the
// single oldest.
void App::addLog(LogEntry e) {
    if (!data) return;
    if (e.time == 0) e.time = clock();
    auto& logs = data->logs;
    logs.push_back(std::move(e));
    data->logsNull = false;
    if (logs.size() > kMaxLogs) logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - kMaxLogs));
}

Result<std::vector<LogEntry>> App::ListLogs(const std::string& filter, int64_t limit) {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    // A limit of zero or below means 500.
    if (limit <= 0) limit = kDefaultListLimit;
    const std::string needle = lowerText(filter);
    std::vector<LogEntry> out;
    const auto& logs = data->logs;
    // Walks back from the newest entry, so results come newest first and stop after limit matches;
    // the filter is a case-insensitive substring of host, address, action and detail joined by
    // spaces.
    for (auto it = logs.rbegin(); it != logs.rend() && static_cast<int64_t>(out.size()) < limit; ++it) {
        if (!needle.empty()) {
            std::string hay = lowerText(it->host + " " + it->addr + " " + it->action + " " + it->detail);
            if (hay.find(needle) == std::string::npos) continue;
        }
        out.push_back(*it);
    }
    return out;
}

Result<void> App::ClearLogs() {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    data->logs.clear();
    data->logsNull = true;
    return saveLocked();
}

}  // namespace qv
