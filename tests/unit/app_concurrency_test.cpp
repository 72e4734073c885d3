// Many threads on one App: nothing deadlocks, no acknowledged change is lost, and the file opens
// afterwards. Also run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "app/app.h"
#include "support/temp_home.h"

namespace qv {
namespace {

constexpr const char* kPw = "master-pass-1";

TEST(AppConcurrency, EightThreadsOfMixedCallsLoseNothing) {
    qvtest::TempHome home;
    App app;
    app.saveDelay = std::chrono::milliseconds(20);  // let delayed saves interleave with the rest
    app.sleeper = [](std::chrono::milliseconds) {};
    ASSERT_TRUE(app.InitVault(kPw).ok());

    constexpr int kThreads = 8, kCalls = 1000;
    std::vector<std::set<std::string>> kept(kThreads);
    std::atomic<bool> stopLogger{false};
    std::thread logger([&] {
        while (!stopLogger) {
            LogEntry e;
            e.action = "上传";
            app.log(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
            auto& mine = kept[t];
            for (int i = 0; i < kCalls; ++i) {
                int r = static_cast<int>(rng() % 100);
                if (r < 35) {
                    Host h;
                    h.addr = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example";
                    h.user = "root";
                    auto s = app.SaveHost(h);
                    if (s.ok()) mine.insert(s->id);
                } else if (r < 45 && !mine.empty()) {
                    auto it = mine.begin();
                    std::advance(it, static_cast<long>(rng() % mine.size()));
                    if (app.DeleteHost(*it).ok()) mine.erase(it);
                } else if (r < 55) {
                    (void)app.SaveGroups({"g" + std::to_string(t), "默认"});
                } else if (r < 70) {
                    LogEntry e;
                    e.host = "t" + std::to_string(t);
                    app.log(e);
                } else if (r < 85) {
                    Settings s = Settings::defaults();
                    s.fontSize = 9 + static_cast<int>(rng() % 20);
                    (void)app.SaveSettings(s);
                } else if (r < 99) {
                    (void)app.ListHosts();
                    (void)app.Status();
                    (void)app.ListLogs("t1", 10);
                } else if (t < 2) {
                    app.Lock();
                    ASSERT_TRUE(app.Unlock(kPw).ok());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    stopLogger = true;
    logger.join();

    // Make sure the vault ends unlocked, then flush whatever is pending.
    if (!app.Status().unlocked) {
        ASSERT_TRUE(app.Unlock(kPw).ok());
    }
    std::set<std::string> want;
    for (const auto& m : kept) want.insert(m.begin(), m.end());
    std::set<std::string> have;
    for (const auto& h : app.ListHosts().value()) have.insert(h.id);
    EXPECT_EQ(have, want);
    app.shutdown();

    App other;
    ASSERT_TRUE(other.Unlock(kPw).ok());
    std::set<std::string> onDisk;
    for (const auto& h : other.ListHosts().value()) onDisk.insert(h.id);
    EXPECT_EQ(onDisk, want);
}

}  // namespace
}  // namespace qv
