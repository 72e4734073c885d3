// A save interrupted by SIGKILL at any moment leaves a vault that opens with the master password
// and holds either the state before that save or the state after it.
//
// A child process runs the App's saves in a loop, alternating immediate saves (SaveSettings) and
// delayed ones (the scheduler's timer), and tells the parent over a pipe which generation is on
// disk after each save returns. The parent kills it at a random moment, checks the file, and
// starts the next child from what the file holds. The key is derived once: every check opens the
// file with it, after checking that the salt and cost parameters (what the master password is
// derived with) are unchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "support/temp_home.h"
#include "vault/vaultfile.h"

namespace {

const std::string kMaster = "crash-test master 主密码";
constexpr int kKills = 1000;

std::string genName(int64_t g) { return "gen:" + std::to_string(g); }

int64_t genOf(const qv::VaultData& d) {
    const std::string& f = d.settings.fontFamily;
    if (f.rfind("gen:", 0) != 0) return -1;
    return std::stoll(f.substr(4));
}

// Runs in the child: saves generations from+1, from+2, … until killed. Never returns.
[[noreturn]] void saveForever(const qv::VaultFile& hdr, const qv::SecureBytes& key, const qv::VaultData& start,
                              int64_t from, int out) {
    qv::App app;
    app.saveDelay = std::chrono::milliseconds(1);
    {
        std::lock_guard lk(app.mu);
        app.data = std::make_unique<qv::VaultData>(start);
        app.key = key.clone();
        app.hdr = hdr;
    }
    char ready = 'r';
    if (write(out, &ready, 1) != 1) _exit(3);
    for (int64_t g = from + 1;; ++g) {
        if (g % 2 == 1) {
            qv::Settings s = start.settings;
            s.fontFamily = genName(g);
            if (!app.SaveSettings(s).ok()) _exit(4);
        } else {
            {
                std::lock_guard lk(app.mu);
                app.data->settings.fontFamily = genName(g);
                app.saveLater();
            }
            // The timer clears saveTick and saves under mu: once it reads 0 under mu, the save is done.
            for (;;) {
                {
                    std::lock_guard lk(app.mu);
                    if (app.saveTick == 0) break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        if (write(out, &g, sizeof g) != sizeof g) _exit(5);
    }
}

struct OnDisk {
    qv::VaultFile hdr;
    qv::VaultData data;
};

::testing::AssertionResult readVault(const std::string& path, const qv::VaultFile& orig, const qv::SecureBytes& key,
                                     OnDisk& out) {
    std::string text = qvtest::readFile(path);
    auto hdr = qv::decodeHeader(text);
    if (!hdr) return ::testing::AssertionFailure() << "header: " << hdr.error();
    if (hdr->salt != orig.salt || hdr->t != orig.t || hdr->m != orig.m || hdr->p != orig.p || hdr->kdf != orig.kdf)
        return ::testing::AssertionFailure() << "key derivation parameters changed";
    auto d = qv::openVault(*hdr, key);
    if (!d) return ::testing::AssertionFailure() << "open: " << d.error();
    out.hdr = std::move(*hdr);
    out.data = std::move(*d);
    return ::testing::AssertionSuccess();
}

TEST(VaultCrash, SigkillDuringSavesLeavesTheStateBeforeOrAfterTheSave) {
    qvtest::TempHome home;
    qv::App setup;
    ASSERT_TRUE(setup.InitVault(kMaster).ok());
    {
        // Some records, so that a save writes more than a few bytes.
        std::lock_guard lk(setup.mu);
        for (int i = 0; i < 50; ++i) {
            auto h = std::make_shared<qv::Host>();
            h->id = "h" + std::to_string(i);
            h->name = "host " + std::to_string(i);
            h->addr = "10.0.0." + std::to_string(i);
            h->port = 22;
            setup.data->hosts.push_back(h);
        }
        setup.data->settings.fontFamily = genName(0);
        ASSERT_TRUE(setup.saveLocked().ok());
    }
    const qv::VaultFile orig = setup.hdr;
    const qv::SecureBytes key = setup.key.clone();
    setup.Lock();

    OnDisk cur;
    ASSERT_TRUE(readVault(home.vault(), orig, key, cur));
    ASSERT_EQ(genOf(cur.data), 0);

    // How long a save takes here (two fsyncs; far longer on a busy disk or in a sanitizer build):
    // a child saving on its own is timed over a few saves.
    int64_t saveUs = 0;
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            saveForever(cur.hdr, key, cur.data, genOf(cur.data), fds[1]);
        }
        close(fds[1]);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1);
        constexpr int kTimed = 8;
        const auto t0 = std::chrono::steady_clock::now();
        int64_t g = 0;
        for (int i = 0; i < kTimed; ++i) ASSERT_EQ(read(fds[0], &g, sizeof g), static_cast<ssize_t>(sizeof g));
        saveUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() /
                 kTimed;
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[0]);
        ASSERT_TRUE(readVault(home.vault(), orig, key, cur));
    }

    std::mt19937 rng(std::random_device{}());
    // Long enough to span a few saves, so kills land before, inside and between them.
    std::uniform_int_distribution<int64_t> delayUs(0, std::max<int64_t>(40000, 4 * saveUs));
    int64_t highest = 0, advanced = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const int64_t before = genOf(cur.data);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            saveForever(cur.hdr, key, cur.data, before, fds[1]);
        }
        close(fds[1]);
        char ready = 0;
        ASSERT_EQ(read(fds[0], &ready, 1), 1) << "child died before its first save";
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "child ended on its own, status " << st;

        // The last generation the child saw saved; the file may hold that or the next one.
        int64_t done = before, g = 0;
        while (read(fds[0], &g, sizeof g) == sizeof g) done = g;
        close(fds[0]);

        OnDisk next;
        ASSERT_TRUE(readVault(home.vault(), orig, key, next)) << "after kill " << kill;
        const int64_t now = genOf(next.data);
        ASSERT_TRUE(now == done || now == done + 1)
            << "after kill " << kill << ": file holds generation " << now << ", last completed save " << done;
        ASSERT_EQ(next.data.hosts.size(), 50u);
        if (now > before) ++advanced;
        highest = now;
        cur = std::move(next);
    }
    // Kills that land only before the first save would prove nothing.
    EXPECT_GT(advanced, kKills / 4) << "too few kills came after a save";
    std::printf("%d kills, %lld generations saved, %lld kills after a completed save (a save took %lld us)\n",
                kKills, static_cast<long long>(highest), static_cast<long long>(advanced),
                static_cast<long long>(saveUs));

    // And the master password itself still opens it (the one full derivation of the run).
    auto loaded = qv::loadVault(kMaster);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(genOf(loaded->data), highest);
}

}  // namespace
