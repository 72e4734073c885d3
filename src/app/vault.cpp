// The vault's lifecycle (create, unlock, lock, change the master password) and its two save paths.
#include <algorithm>

#include "app/app.h"
#include "common/text.h"

namespace qv {

namespace {

constexpr std::size_t kMinMasterLen = 8;
constexpr const char* kErrShortMaster = "主密码至少 8 位";

// The wait before trying a password after `fails` wrong ones in a row.
std::chrono::milliseconds backoff(int64_t fails) {
    if (fails < 3) return std::chrono::milliseconds(0);
    return std::chrono::seconds(std::min<int64_t>((fails - 2) * 2, 30));
}

}  // namespace

Result<void> App::InitVault(const std::string& master) {
    if (vaultExists()) return err("保险库已存在");
    if (codePoints(master) < kMinMasterLen) return err(kErrShortMaster);
    auto nk = newVaultKey(master);
    if (!nk) return std::move(nk).takeError();

    auto d = std::make_unique<VaultData>();
    d->normalize();
    d->groups = {"默认"};
    if (auto r = saveVault(*d, nk->key, nk->hdr); !r) return r;

    std::lock_guard lk(mu);
    data = std::move(d);
    key = std::move(nk->key);
    hdr = std::move(nk->hdr);
    return {};
}

Result<void> App::Unlock(const std::string& master) {
    int64_t fails;
    uint64_t locksSeen;
    {
        std::lock_guard lk(mu);
        fails = failCnt;
        locksSeen = lockCount;
    }
    if (auto wait = backoff(fails); wait.count() > 0) sleeper(wait);

    for (;;) {
        VaultFile loadedHdr;
        auto loaded = loadVault(master, &loadedHdr);

        std::unique_lock lk(mu);
        if (!loaded) {
            if (loaded.error() == kErrWrongMaster) ++failCnt;
            return std::move(loaded).takeError();
        }
        // Locked now, but a Lock came after the file was read: it may have written changes
        // saved after that read (another unlock came and went meanwhile). Read again.
        if (!data && lockCount != locksSeen) {
            locksSeen = lockCount;
            lk.unlock();
            continue;
        }
        failCnt = 0;
        // Already unlocked (two unlocks racing, or a second window): what is in memory is at least
        // as new as the file we read without the lock, and may hold changes saved after that read
        // or not yet written at all. Replacing it would lose them.
        if (!data) {
            data = std::make_unique<VaultData>(std::move(loaded->data));
            key = std::move(loaded->key);
            hdr = std::move(loadedHdr);
        }
        if (!pending.empty()) {
            auto recs = std::move(pending);
            pending.clear();
            for (auto& e : recs) addLog(std::move(e));
            (void)saveLocked();
        }
        return {};
    }
}

void App::Lock() {
    std::lock_guard lk(mu);
    flushLocked();
    if (data) ++lockCount;
    key.clear();
    data.reset();
}

Result<void> App::ChangeMaster(const std::string& oldPw, const std::string& newPw) {
    if (codePoints(newPw) < kMinMasterLen) return err(kErrShortMaster);
    auto loaded = loadVault(oldPw);
    if (!loaded) return std::move(loaded).takeError();
    loaded->key.clear();

    std::lock_guard lk(mu);
    VaultData contents = data ? data->clone() : std::move(loaded->data);
    auto nk = newVaultKey(newPw);
    if (!nk) return std::move(nk).takeError();
    if (auto r = saveVault(contents, nk->key, nk->hdr); !r) return r;
    // The save above carried every change: a delayed save still pending has nothing left to do.
    if (saveTick != 0) {
        sched.cancel(saveTick);
        saveTick = 0;
    }
    key.clear();
    data = std::make_unique<VaultData>(std::move(contents));
    key = std::move(nk->key);
    hdr = std::move(nk->hdr);
    return {};
}

Result<void> App::verifyMaster(const std::string& master) {
    auto loaded = loadVault(master);
    if (!loaded) return std::move(loaded).takeError();
    loaded->key.clear();
    return {};
}

Result<void> App::saveLocked() {
    if (!data || key.empty()) return err(kErrLocked);
    if (saveTick != 0) {
        sched.cancel(saveTick);
        saveTick = 0;
    }
    return saveVault(*data, key, hdr);
}

void App::saveLater() {
    if (saveTick != 0) return;
    auto h = std::make_shared<Scheduler::Handle>(0);
    // The handle is known only after scheduling; the job reads it under mu, which we hold now.
    *h = sched.after(saveDelay, [this, h] {
        std::lock_guard lk(mu);
        if (saveTick == *h) saveTick = 0;
        if (data && !key.empty()) (void)saveVault(*data, key, hdr);
    });
    saveTick = *h;
}

void App::flushLocked() {
    if (saveTick == 0) return;
    sched.cancel(saveTick);
    saveTick = 0;
    if (data && !key.empty()) (void)saveVault(*data, key, hdr);
}

}  // namespace qv
