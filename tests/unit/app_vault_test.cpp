#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "support/temp_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::readFile;
using qvtest::TempHome;

constexpr const char* kPw = "master-pass-1";

struct AppFixture : ::testing::Test {
    TempHome home;
    App app;
    std::vector<std::chrono::milliseconds> waits;
    int64_t now = 1700000000;

    AppFixture() {
        app.sleeper = [this](std::chrono::milliseconds d) { waits.push_back(d); };
        app.clock = [this] { return now; };
    }
    void init() { ASSERT_TRUE(app.InitVault(kPw).ok()); }
};

TEST_F(AppFixture, StatusBeforeAndAfterCreationAndLock) {
    auto s = app.Status();
    EXPECT_FALSE(s.exists);
    EXPECT_FALSE(s.unlocked);
    EXPECT_EQ(s.path, home.vault());
    EXPECT_EQ(s.version, "1.0.1");
    init();
    s = app.Status();
    EXPECT_TRUE(s.exists);
    EXPECT_TRUE(s.unlocked);
    app.Lock();
    s = app.Status();
    EXPECT_TRUE(s.exists);
    EXPECT_FALSE(s.unlocked);
}

TEST_F(AppFixture, InitVaultChecksExistenceAndLengthInCodePoints) {
    EXPECT_EQ(app.InitVault("1234567").error(), "主密码至少 8 位");
    EXPECT_FALSE(app.Status().exists);
    ASSERT_TRUE(app.InitVault("八个汉字的密码啊").ok());  // 8 code points, 24 bytes
    EXPECT_EQ(app.ListGroups().value(), std::vector<std::string>{"默认"});
    EXPECT_TRUE(app.ListHosts().value().empty());
    EXPECT_TRUE(app.ListLogs("", 0).value().empty());
    EXPECT_EQ(app.GetSettings().value().scrollback, 10000);
    EXPECT_EQ(app.InitVault(kPw).error(), "保险库已存在");
}

TEST_F(AppFixture, LockedVaultRefusesEveryOperationThatNeedsIt) {
    init();
    app.Lock();
    const std::string locked = "已锁定，请先解锁";
    EXPECT_EQ(app.ListHosts().error(), locked);
    EXPECT_EQ(app.ListGroups().error(), locked);
    EXPECT_EQ(app.SaveGroups({"a"}).error(), locked);
    EXPECT_EQ(app.DeleteHost("x").error(), locked);
    EXPECT_EQ(app.ListLogs("", 0).error(), locked);
    EXPECT_EQ(app.ClearLogs().error(), locked);
    EXPECT_EQ(app.GetSettings().error(), locked);
    EXPECT_EQ(app.SaveSettings(Settings::defaults()).error(), locked);
    Host h;
    h.addr = "10.0.0.1";
    h.user = "root";
    EXPECT_EQ(app.SaveHost(h).error(), locked);
    // Input checks come first, so a bad address is reported even while locked.
    h.addr = "10.0.0.1:22";
    EXPECT_EQ(app.SaveHost(h).error(), "地址里不要带端口或协议，端口单独填");
}

TEST_F(AppFixture, WrongPasswordsWaitLongerAndLongerBeforeTrying) {
    init();
    app.Lock();
    std::vector<int64_t> expected;  // seconds waited before each attempt
    for (int attempt = 1; attempt <= 19; ++attempt) {
        waits.clear();
        EXPECT_EQ(app.Unlock("wrong-password").error(), "主密码错误");
        int64_t w = waits.empty() ? 0 : std::chrono::duration_cast<std::chrono::seconds>(waits[0]).count();
        int64_t want = attempt <= 3 ? 0 : std::min<int64_t>((attempt - 3) * 2, 30);
        EXPECT_EQ(w, want) << "attempt " << attempt;
    }
}

TEST_F(AppFixture, RightPasswordAfterFailuresStillWaitsThenResetsTheCount) {
    init();
    app.Lock();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(app.Unlock("nope-nope").ok());
    waits.clear();
    ASSERT_TRUE(app.Unlock(kPw).ok());
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], 2000ms);
    app.Lock();
    waits.clear();
    EXPECT_FALSE(app.Unlock("nope-nope").ok());
    EXPECT_TRUE(waits.empty());
}

TEST_F(AppFixture, MissingOrDamagedFileDoesNotCountAsAWrongPassword) {
    init();
    app.Lock();
    std::filesystem::rename(home.vault(), home.vault() + ".away");
    for (int i = 0; i < 5; ++i) EXPECT_NE(app.Unlock(kPw).error(), "主密码错误");
    qvtest::writeFile(home.vault(), "{broken");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(app.Unlock(kPw).error().rfind("保险库文件损坏: ", 0), 0u);
    EXPECT_EQ(app.failCnt, 0);
    EXPECT_TRUE(waits.empty());
}

TEST_F(AppFixture, RecordsLoggedWhileLockedEnterTheLogAtUnlockAndAreSaved) {
    init();
    app.Lock();
    now = 1700000123;
    LogEntry e;
    e.action = "断开";
    e.host = "web";
    e.ok = true;
    app.log(e);
    now = 1700000999;
    ASSERT_TRUE(app.Unlock(kPw).ok());
    auto logs = app.ListLogs("", 0).value();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].time, 1700000123);
    // Saved at once: a fresh App sees it.
    App other;
    ASSERT_TRUE(other.Unlock(kPw).ok());
    EXPECT_EQ(other.ListLogs("", 0).value().size(), 1u);
}

TEST_F(AppFixture, LockFlushesAPendingDelayedSave) {
    init();
    std::string before = readFile(home.vault());
    LogEntry e;
    e.action = "连接";
    app.log(e);
    EXPECT_EQ(readFile(home.vault()), before);  // delayed
    app.Lock();
    EXPECT_NE(readFile(home.vault()), before);
    ASSERT_TRUE(app.Unlock(kPw).ok());
    EXPECT_EQ(app.ListLogs("", 0).value().size(), 1u);
}

TEST_F(AppFixture, ShutdownWritesAPendingSaveAndNothingOtherwise) {
    init();
    std::string before = readFile(home.vault());
    app.shutdown();
    EXPECT_EQ(readFile(home.vault()), before);
    app.log(LogEntry{});
    app.shutdown();
    EXPECT_NE(readFile(home.vault()), before);
}

TEST_F(AppFixture, ChangeMasterKeepsABackupUnderTheOldPassword) {
    init();
    EXPECT_EQ(app.ChangeMaster(kPw, "short").error(), "主密码至少 8 位");
    EXPECT_EQ(app.ChangeMaster("wrong-old-pw", "new-master-pw").error(), "主密码错误");
    EXPECT_EQ(app.failCnt, 0);
    ASSERT_TRUE(app.ChangeMaster(kPw, "new-master-pw").ok());
    app.Lock();
    EXPECT_EQ(app.Unlock(kPw).error(), "主密码错误");
    EXPECT_TRUE(app.Unlock("new-master-pw").ok());

    std::filesystem::copy_file(home.vault() + ".bak", home.vault(), std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(loadVault(kPw).ok());
}

TEST_F(AppFixture, ChangeMasterWhileLockedUnlocksUnderTheNewPassword) {
    init();
    ASSERT_TRUE(app.SaveGroups({"生产"}).ok());
    app.Lock();
    ASSERT_TRUE(app.ChangeMaster(kPw, "another-master").ok());
    EXPECT_TRUE(app.Status().unlocked);
    EXPECT_EQ(app.ListGroups().value(), std::vector<std::string>{"生产"});
}

TEST_F(AppFixture, FailedSaveReturnsTheErrorAndKeepsTheChangeForTheNextSave) {
    init();
    std::filesystem::create_directory(home.vault() + ".tmp");  // makes the write fail, even for root
    auto r = app.SaveGroups({"一组"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("vault.dat.tmp"), std::string::npos) << r.error();
    EXPECT_EQ(app.ListGroups().value(), std::vector<std::string>{"一组"});
    std::filesystem::remove(home.vault() + ".tmp");
    ASSERT_TRUE(app.SaveGroups({"一组", "二组"}).ok());
    App other;
    ASSERT_TRUE(other.Unlock(kPw).ok());
    EXPECT_EQ(other.ListGroups().value(), (std::vector<std::string>{"一组", "二组"}));
}

// Real timers: the delay runs from the first request and later ones join it.
TEST(DelayedSave, ThreeRecordsHalfASecondApartGiveOneWriteTwoSecondsAfterTheFirst) {
    TempHome home;
    App app;
    ASSERT_TRUE(app.InitVault(kPw).ok());
    std::vector<std::chrono::steady_clock::duration> changes;
    std::atomic<bool> stop{false};
    std::string last = readFile(home.vault());
    auto t0 = std::chrono::steady_clock::now();
    std::thread watcher([&] {
        while (!stop) {
            std::string cur = readFile(home.vault());
            if (!cur.empty() && cur != last) {
                changes.push_back(std::chrono::steady_clock::now() - t0);
                last = cur;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int i = 0; i < 3; ++i) {
        app.log(LogEntry{});
        std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(2500ms);
    stop = true;
    watcher.join();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_GE(changes[0], 1900ms);
    EXPECT_LE(changes[0], 2600ms);
    App other;
    ASSERT_TRUE(other.Unlock(kPw).ok());
    EXPECT_EQ(other.ListLogs("", 0).value().size(), 3u);
}

TEST_F(AppFixture, LogKeepsTheNewest5000AndListsNewestFirstWithFilter) {
    init();
    for (int i = 0; i < 5001; ++i) {
        LogEntry e;
        e.time = 1000 + i;
        e.host = i == 5000 ? "WebServer" : "h" + std::to_string(i);
        e.addr = "10.0.0.1:22";
        e.action = "连接";
        e.detail = "root / 密码";
        e.ok = true;
        app.log(e);
    }
    auto all = app.ListLogs("", 10000).value();
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.back().host, "h1");  // the first record was dropped
    EXPECT_EQ(all.front().host, "WebServer");
    EXPECT_EQ(app.ListLogs("", 0).value().size(), 500u);
    EXPECT_EQ(app.ListLogs("", -3).value().size(), 500u);

    struct Case {
        const char* filter;
        std::size_t want;
    };
    const Case cases[] = {
        {"webserver", 1},          // case-insensitive
        {"WEBSERVER", 1},
        {"server 10.0.0", 1},      // fields are joined with blanks before searching
        {"true", 0},               // ok is not searched
        {"6000", 0},               // nor the time (the newest record has time 6000)
        {"h499", 11},              // h499, h4990..h4999
        {"不存在", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(app.ListLogs(c.filter, 10000).value().size(), c.want) << c.filter;

    ASSERT_TRUE(app.ClearLogs().ok());
    auto none = app.ListLogs("", 0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
}

TEST_F(AppFixture, SettingsAreBroughtWithinBounds) {
    init();
    struct Case {
        std::function<void(Settings&)> set;
        std::function<void(const Settings&)> check;
    };
    const std::vector<Case> cases = {
        {[](Settings& s) { s.fontSize = 8; }, [](const Settings& s) { EXPECT_EQ(s.fontSize, 14); }},
        {[](Settings& s) { s.fontSize = 33; }, [](const Settings& s) { EXPECT_EQ(s.fontSize, 14); }},
        {[](Settings& s) { s.fontSize = 40; }, [](const Settings& s) { EXPECT_EQ(s.fontSize, 14); }},
        {[](Settings& s) { s.fontSize = 9; }, [](const Settings& s) { EXPECT_EQ(s.fontSize, 9); }},
        {[](Settings& s) { s.fontSize = 32; }, [](const Settings& s) { EXPECT_EQ(s.fontSize, 32); }},
        {[](Settings& s) { s.scrollback = 500; }, [](const Settings& s) { EXPECT_EQ(s.scrollback, 1000); }},
        {[](Settings& s) { s.scrollback = 200000; }, [](const Settings& s) { EXPECT_EQ(s.scrollback, 100000); }},
        {[](Settings& s) { s.autoLockMin = -5; }, [](const Settings& s) { EXPECT_EQ(s.autoLockMin, 0); }},
        {[](Settings& s) { s.keepAliveSec = -1; }, [](const Settings& s) { EXPECT_EQ(s.keepAliveSec, 0); }},
        {[](Settings& s) { s.fontFamily = "   "; },
         [](const Settings& s) { EXPECT_EQ(s.fontFamily, kDefaultFontFamily); }},
        {[](Settings& s) { s.fontFamily = " Mono "; }, [](const Settings& s) { EXPECT_EQ(s.fontFamily, " Mono "); }},
    };
    for (const auto& c : cases) {
        Settings s = Settings::defaults();
        c.set(s);
        ASSERT_TRUE(app.SaveSettings(s).ok());
        c.check(app.GetSettings().value());
    }
    // The remembered folder is not the page's to set.
    app.data->settings.lastLocalDir = "/srv/keep";
    Settings s = Settings::defaults();
    s.lastLocalDir = "/elsewhere";
    ASSERT_TRUE(app.SaveSettings(s).ok());
    EXPECT_EQ(app.GetSettings().value().lastLocalDir, "/srv/keep");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Two unlocks may overlap: each reads the file without the lock. The later one must not replace
// changes made (and saved) after it read the file.
TEST_F(AppFixture, UnlockOfAnUnlockedVaultKeepsWhatIsInMemory) {
    init();
    Host h;
    h.addr = "keep.example";
    h.user = "root";
    std::filesystem::copy_file(home.vault(), home.root() / "old.dat");
    ASSERT_TRUE(app.SaveHost(h).ok());
    // The state the slower unlock would have read: the file from before the host was saved.
    std::filesystem::copy_file(home.root() / "old.dat", home.vault(), std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(app.Unlock(kPw).ok());
    EXPECT_EQ(app.ListHosts().value().size(), 1u);
}

}  // namespace
}  // namespace qv
