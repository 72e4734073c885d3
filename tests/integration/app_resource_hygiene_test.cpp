// A long-running window connects, browses, moves files and disconnects many times a day: each
// cycle must give back every thread, file descriptor and heap block it took. Against a real
// OpenSSH server on loopback, through the application object as the page drives it.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "session/session.h"
#include "support/app_host.h"
#include "support/sftp_channel.h"
#include "support/sshd.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kCycles = 100;
// Heap in use may grow this much between cycle 10 and the last one. What legitimately grows is
// the operation log: six records a cycle (connect, new folder, upload, download, delete,
// disconnect), some 0.4 KiB each with their strings and the list's spare room, about 230 KiB over
// 90 cycles. Measured: +232 KiB; with the log emptied after every cycle, +16 KiB (allocator
// noise). Half a MiB leaves room for that noise and still catches a leak of 3 KiB a cycle; a
// leaked session, connection or SFTP client (its 64 KiB read buffer alone) is far more.
constexpr std::size_t kHeapGrowthBound = 512u << 10;

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
int threads() { return entries("/proc/self/task"); }
int fds() { return entries("/proc/self/fd") - 1; }  // less the one opendir holds

std::size_t heapInUse() { return mallinfo2().uordblks; }

long rssKiB() {
    std::string s = qvtest::readFile("/proc/self/statm");
    long pages = 0, resident = 0;
    std::sscanf(s.c_str(), "%ld %ld", &pages, &resident);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class ResourceHygiene : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sshd.start()) << sshd.lastError();
        app.saveDelay = 50ms;
        ASSERT_TRUE(app.InitVault("correct horse battery").ok());
        app.emitFn = [this](const std::string& name, const qv::json& p) {
            if (name != "xfer:done") return;
            std::lock_guard<std::mutex> lk(evMu);
            done[p["xid"].get<std::string>()] = p;
            evCv.notify_all();
        };
        ASSERT_NO_FATAL_FAILURE(qvtest::addTrustedHost(app, sshd, "hygiene", hostId));
        home = fs::canonical(sshd.home).string();
    }

    void TearDown() override {
        app.shutdown();
        EXPECT_TRUE(qv::waitSessionTasks(20s));
    }

    // The transfer's "xfer:done" payload; the entry is taken out so the table does not grow.
    std::optional<qv::json> awaitDone(const std::string& xid) {
        std::unique_lock<std::mutex> lk(evMu);
        evCv.wait_for(lk, 30s, [&] { return done.count(xid) > 0; });
        auto it = done.find(xid);
        if (it == done.end()) return std::nullopt;
        qv::json j = it->second;
        done.erase(it);
        return j;
    }

    // One cycle as the user makes it; returns a description of what went wrong, or "".
    std::string cycle(int n) {
        qv::ConnectOpts o;
        o.hostId = hostId;
        o.cols = 100;
        o.rows = 30;
        auto c = app.Connect(o);
        if (!c.ok()) return "connect: " + c.error();
        const std::string sid = c->id;
        auto l = app.SftpList(sid, "");
        if (!l.ok()) return "list: " + l.error();
        if (l->path != home) return "list gave " + l->path;

        const std::string remoteDir = home + "/c" + std::to_string(n);
        if (auto m = app.SftpMkdir(sid, remoteDir); !m.ok()) return "mkdir: " + m.error();
        auto up = app.SftpUpload(sid, {local / "small.bin"}, remoteDir);
        if (!up.ok()) return "upload: " + up.error();
        auto u = awaitDone(*up);
        if (!u || u->contains("err")) return "upload ended with " + (u ? u->dump() : std::string("nothing"));

        const std::string back = local / ("back" + std::to_string(n));
        fs::create_directories(back);
        auto down = app.SftpDownload(sid, {remoteDir + "/small.bin"}, back);
        if (!down.ok()) return "download: " + down.error();
        auto d = awaitDone(*down);
        if (!d || d->contains("err")) return "download ended with " + (d ? d->dump() : std::string("nothing"));
        if (qvtest::readFile(back + "/small.bin") != content) return "the downloaded copy differs";
        peakThreads = std::max(peakThreads, threads());
        peakFds = std::max(peakFds, fds());
        fs::remove_all(back);
        if (auto r = app.SftpRemove(sid, {remoteDir}); !r.ok()) return "remove: " + r.error();

        if (auto r = app.Disconnect(sid); !r.ok()) return "disconnect: " + r.error();
        if (app.sess(sid) != nullptr) return "the session is still listed after Disconnect";
        return "";
    }

    // Background tasks end shortly after their session or transfer: the session's tasks are
    // counted (waitSessionTasks), a transfer's thread ends right after its "xfer:done". Waits
    // until threads and descriptors are back at the given counts; false when they stay above.
    bool settle(int wantThreads, int wantFds) {
        if (!qv::waitSessionTasks(10s)) return false;
        auto until = std::chrono::steady_clock::now() + 5s;
        while (threads() > wantThreads || fds() > wantFds) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    qvtest::TempHome tempHome;
    qvtest::Sshd sshd;
    qv::App app;
    qv::test::TempDir local;
    std::string hostId, home, content;
    int peakThreads = 0, peakFds = 0;  // while a session is up
    std::mutex evMu;
    std::condition_variable evCv;
    std::map<std::string, qv::json> done;
};

TEST_F(ResourceHygiene, ConnectTransferDisconnectCyclesGiveBackThreadsDescriptorsAndHeap) {
    std::mt19937_64 rng(7);
    content.resize(200 * 1024);
    for (auto& ch : content) ch = char(rng());
    qvtest::writeFile(local / "small.bin", content);

    // The first cycle is a warm-up: libssh, OpenSSL and the C library set up their global
    // state (algorithm tables, the resolver, locale data) on first use and keep it for the
    // process's life. The App's own threads (its scheduler) run from its construction, so no
    // allowance is made for pools of ours: after the warm-up every count must return exactly.
    auto first = cycle(0);
    ASSERT_EQ(first, "");
    // The counts while nothing runs: a sample once the warm-up's tasks have ended.
    ASSERT_TRUE(qv::waitSessionTasks(10s));
    std::this_thread::sleep_for(200ms);
    const int baseThreads = threads(), baseFds = fds();

    std::size_t heap10 = 0, heapEnd = 0;
    long rss10 = 0, rssEnd = 0;
    for (int n = 1; n <= kCycles; ++n) {
        auto why = cycle(n);
        ASSERT_EQ(why, "") << "cycle " << n;
        ASSERT_TRUE(settle(baseThreads, baseFds))
            << "cycle " << n << ": " << threads() << " threads (" << baseThreads << " at the start), " << fds()
            << " descriptors (" << baseFds << " at the start)";
        if (n == 10) {
            heap10 = heapInUse();
            rss10 = rssKiB();
        }
    }
    heapEnd = heapInUse();
    rssEnd = rssKiB();
    const int endThreads = threads(), endFds = fds();
    EXPECT_EQ(endThreads, baseThreads);
    EXPECT_EQ(endFds, baseFds);
    const long long growth = static_cast<long long>(heapEnd) - static_cast<long long>(heap10);
    EXPECT_LT(growth, static_cast<long long>(kHeapGrowthBound))
        << "heap in use grew from " << heap10 << " to " << heapEnd << " bytes between cycle 10 and " << kCycles;

    std::printf(
        "cycles: %d; threads %d -> %d (%d with a session up); descriptors %d -> %d (%d with a session up); heap in use after cycle 10: "
        "%zu bytes, after cycle %d: %zu bytes (%+lld, bound %zu); RSS %ld -> %ld KiB\n",
        kCycles, baseThreads, endThreads, peakThreads, baseFds, endFds, peakFds, heap10, kCycles, heapEnd, growth,
        kHeapGrowthBound, rss10, rssEnd);
}

}  // namespace
