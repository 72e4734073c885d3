/*
 * Tests the bridge between text messages and App operations: the operation name table, invoking an
 * operation with a JSON argument array, the error texts for bad calls, replies matched to message
 * ids, event framing, and CallRunner's bounded queue. Each test that touches App first creates a
 * TempHome, so App sees a fresh temporary data folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <set>

#include "app/app.h"
#include "app/bridge.h"
#include "support/temp_home.h"

namespace qv {
namespace {

TEST(Bridge, TableHoldsEveryOperationOnce) {
    const auto& names = operationNames();
    EXPECT_EQ(names.size(), 48u);
    // The set drops duplicates, so equal sizes mean no name appears twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const char* n : {"Status", "InitVault", "SftpDownload", "XferCancel", "OpenURL", "ListSessions"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    }
}

TEST(Bridge, ArgumentsConvertAndMissingOnesAreZero) {
    qvtest::TempHome home;
    App app;
    auto st = invoke(app, "Status", json::array());
    ASSERT_TRUE(st.ok());
    // Dumped text is compared, so key order matters as well as the values. The path is the vault
    // in the temporary folder, which does not exist yet.
    EXPECT_EQ(st->dump(), json::parse(R"({"exists":false,"unlocked":false,"path":")" + home.vault() +
                                      R"(","version":"1.0.1"})")
                              .dump());

    // A missing password is the empty text, which the operation itself refuses.
    EXPECT_EQ(invoke(app, "InitVault", json::array()).error(), "主密码至少 8 位");
    ASSERT_TRUE(invoke(app, "InitVault", json::array({"master-pass-1"})).ok());
    EXPECT_TRUE(invoke(app, "Lock", json()).value().is_null());
    ASSERT_TRUE(invoke(app, "Unlock", json::array({"master-pass-1"})).ok());

    // A record with keys left out: port 0 becomes 22, name the address.
    auto h = invoke(app, "SaveHost", json::parse(R"([{"addr":"example.com","user":"root"}])"));
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ((*h)["port"], 22);
    EXPECT_EQ((*h)["name"], "example.com");
    std::vector<std::string> keys;
    for (auto it = h->begin(); it != h->end(); ++it) keys.push_back(it.key());
    // The keys must come in exactly this order, so the reply keeps its field order rather than
    // sorting keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "group", "addr", "port", "user", "credId", "encoding",
                                              "note", "created", "lastUsed"}));

    auto logs = invoke(app, "ListLogs", json::array());
    ASSERT_TRUE(logs.ok());
    EXPECT_TRUE(logs->is_array());
}

TEST(Bridge, BadCallsAnswerASentence) {
    qvtest::TempHome home;
    App app;
    struct Case {
        const char* op;
        json args;
        const char* prefix;
    };
    // Each case must fail with an error that starts with its prefix. The numeric cases test range:
    // 18446744073709551615 is 2^64 - 1, far beyond a port, and 9.3e18 is above 2^63, about
    // 9.22e18.
    const std::vector<Case> cases = {
        {"NoSuchOp", json::array(), "未知操作: NoSuchOp"},
        {"Unlock", json::array({42}), "参数格式不对: "},
        {"SaveGroups", json::array({"not a list"}), "参数格式不对: "},
        {"SaveGroups", json::array({json::array({1, 2})}), "参数格式不对: "},
        {"SaveHost", json::array({"text"}), "参数格式不对: "},
        {"SaveHost", json::parse(R"([{"port":"22"}])"), "参数格式不对: "},
        {"ListLogs", json::array({"", "ten"}), "参数格式不对: "},
        // Numbers a record's integer field cannot hold (a float beyond range has no conversion).
        {"SaveHost", json::parse(R"([{"port":1e300}])"), "参数格式不对: "},
        {"SaveHost", json::parse(R"([{"port":-1e300}])"), "参数格式不对: "},
        {"SaveHost", json::parse(R"([{"port":18446744073709551615}])"), "参数格式不对: "},
        {"SaveSettings", json::parse(R"([{"fontSize":9.3e18}])"), "参数格式不对: "},
        {"ListLogs", json::parse(R"(["", 1e300])"), "参数格式不对: "},
        {"Status", json::object({{"a", 1}}), "参数格式不对: "},
    };
    for (const auto& c : cases) {
        auto r = invoke(app, c.op, c.args);
        ASSERT_FALSE(r.ok()) << c.op << " " << c.args.dump();
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    }
}

// Collects replies handed back by handleMessage on worker threads.
struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> got;
    std::function<void(std::string)> sink() {
        // Each reply is parsed and stored under the lock, and notify_all wakes waitFor.
        return [this](std::string s) {
            std::lock_guard lk(mu);
            got.push_back(json::parse(s));
            cv.notify_all();
        };
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lk(mu);
        // Returns false when n replies have not arrived within 30 seconds.
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
};

TEST(Bridge, MessagesGetRepliesByIdAndMalformedOnesNeverCrash) {
    qvtest::TempHome home;
    App app;
    CallRunner runner;
    Replies r;
    // Three messages carry a usable id and each gets one reply, even the one without an op; the
    // junk after them must produce none, which the exact count of three checks.
    handleMessage(app, runner, R"({"id":7,"op":"Status","args":[]})", r.sink());
    handleMessage(app, runner, R"({"id":"x","op":"Nope"})", r.sink());
    handleMessage(app, runner, R"({"id":9})", r.sink());
    // No usable id: nothing to answer to, and nothing happens.
    for (const char* junk : {"", "null", "[]", "{", R"({"op":"Status"})", R"({"id":{},"op":"Status"})",
                             R"({"ack":"s1","n":"x"})", R"({"ack":5,"n":5})", "\xff\xfe"}) {
        handleMessage(app, runner, junk, r.sink());
    }
    ASSERT_TRUE(r.waitFor(3));
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.got.size(), 3u);
    std::map<std::string, json> byId;
    // Keyed by the dumped id, so the number 7 and the text "x" stay distinct whatever order the
    // worker threads replied in.
    for (const auto& m : r.got) byId[m["id"].dump()] = m;
    EXPECT_EQ(byId["7"]["result"]["version"], "1.0.1");
    EXPECT_EQ(byId["\"x\""]["error"], "未知操作: Nope");
    EXPECT_TRUE(byId["9"].contains("error"));
}

TEST(Bridge, EventsHaveTheirOwnFrame) {
    json p = json::object({{"id", "abc"}, {"d", "aGk="}});
    EXPECT_EQ(eventMessage("term:data", p), R"({"event":"term:data","payload":{"id":"abc","d":"aGk="}})");
}

TEST(Bridge, RunnerRefusesBeyondItsQueue) {
    std::mutex gate;
    gate.lock();
    std::atomic<bool> started{false};
    CallRunner runner(1, 2);
    // The first task holds the gate, keeping the only worker busy; spinning on started makes sure
    // it has left the queue before counting starts.
    EXPECT_TRUE(runner.submit([&] {
        started = true;
        std::lock_guard g(gate);
    }));
    while (!started) std::this_thread::yield();
    // The only worker is busy: two calls may wait, the third is refused.
    int accepted = 0;
    for (int i = 0; i < 5; ++i) accepted += runner.submit([] {}) ? 1 : 0;
    EXPECT_EQ(accepted, 2);
    // Unlocking lets the worker finish the blocked task and then the two queued ones.
    gate.unlock();
}

}  // namespace
}  // namespace qv
