// Terminal sessions, logins and host keys through the application's operations, against a real
// OpenSSH server on loopback.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "common/base64.h"
#include "session/dial.h"
#include "session/session.h"
#include "ssh/connection.h"
#include "support/sshd.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using qvtest::Sshd;

namespace {

// One server for the whole suite, created in SetUpTestSuite and deleted in TearDownTestSuite.
// Tests that restart it with other options (the changed-key and keep-alive tests) must leave it
// running with defaults and unfrozen, because later tests share it.
Sshd* gSshd = nullptr;

// Counts directory entries whose names do not start with '.', which skips "." and "..". A
// directory that cannot be opened counts as 0. On /proc/self/fd the descriptor that opendir holds
// is included, but every count here is taken the same way, so two counts still compare equal.
int countDir(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Returns the second space-separated field of the ssh-keygen -lf line. The line has the form "bits
// fingerprint comment (type)", so this field is the fingerprint the app is expected to report.
std::string fingerprintOf(const std::string& pubFile) {
    std::string out;
    qvtest::runShell("ssh-keygen -lf " + pubFile, &out);
    auto a = out.find(' ');
    return out.substr(a + 1, out.find(' ', a + 1) - a - 1);
}

class SessionsTest : public ::testing::Test {
protected:
    // Starting the server once keeps its startup cost out of each test; SetUp asserts that it was
    // created.
    static void SetUpTestSuite() {
        gSshd = new Sshd();
        ASSERT_TRUE(gSshd->start()) << gSshd->lastError();
    }
    static void TearDownTestSuite() {
        delete gSshd;
        gSshd = nullptr;
    }

    // `home` is declared before `app`, so the temporary home exists before the App is built and
    // outlives it. Each test gets a fresh vault with no known hosts, and saves are debounced to
    // 50ms.
    void SetUp() override {
        ASSERT_NE(gSshd, nullptr);
        app.saveDelay = 50ms;
        ASSERT_TRUE(app.InitVault("correct horse battery").ok());
        app.emitFn = [this](const std::string& name, const qv::json& p) { onEvent(name, p); };
    }

    // Waiting for the session tasks keeps any app thread from calling emitFn after this fixture is
    // destroyed.
    void TearDown() override {
        app.shutdown();
        EXPECT_TRUE(qv::waitSessionTasks(10s));
    }

    // Runs on the app's threads. Output is kept both accumulated and as the individual chunks. The
    // acknowledgement is sent only after evMu is released, so the app is never entered while the
    // test's mutex is held.
    void onEvent(const std::string& name, const qv::json& p) {
        std::string sid = p.value("id", "");
        std::string ackSid;
        int64_t ackBytes = 0;
        {
            std::lock_guard<std::mutex> lk(evMu);
            if (name == "term:data") {
                auto bytes = qv::base64Decode(p["d"].get<std::string>());
                std::string chunk(bytes->begin(), bytes->end());
                output[sid] += chunk;
                chunks[sid].push_back(chunk);
                // While holdAcks is set, bytes are counted instead of acknowledged, which lets the
                // flow-control test watch the session stop once kMaxUnacked bytes are outstanding.
                if (holdAcks) unackedSeen[sid] += static_cast<int64_t>(chunk.size());
                else {
                    ackSid = sid;
                    ackBytes = static_cast<int64_t>(chunk.size());
                }
            } else if (name == "term:closed") {
                closedReasons[sid].push_back(p["reason"].get<std::string>());
            }
            // Every event wakes every waiter, whichever session it concerns; each waiter rechecks
            // its own predicate.
            evCv.notify_all();
        }
        // ackBytes stays 0 when acks are held or the chunk was empty, so no zero-byte ack is sent.
        if (ackBytes > 0) app.ackOutput(ackSid, ackBytes);
    }

    // The predicate runs with evMu held, so it may read the maps directly. The result is the
    // predicate's last value: false on timeout.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lk(evMu);
        return evCv.wait_for(lk, limit, pred);
    }
    // Output accumulates over the whole session, so each marker must be new. Tests echo
    // "mark-$((6*7))": the typed command echoed back holds only the expression, so "mark-42"
    // appears only once the shell has run it.
    bool waitOutput(const std::string& sid, const std::string& text, std::chrono::milliseconds limit = 10s) {
        return waitFor([&] { return output[sid].find(text) != std::string::npos; }, limit);
    }
    // A session counts as closed once at least one term:closed reason has been recorded for it.
    bool waitClosed(const std::string& sid, std::chrono::milliseconds limit = 10s) {
        return waitFor([&] { return !closedReasons[sid].empty(); }, limit);
    }
    std::string outputOf(const std::string& sid) {
        std::lock_guard<std::mutex> lk(evMu);
        return output[sid];
    }

    // The non-ASCII default name lets tests check that names reach session lists and log entries
    // unchanged.
    qv::Host hostRecord(const std::string& credId, const std::string& name = "测试机") {
        qv::Host h;
        h.name = name;
        h.addr = "127.0.0.1";
        h.port = gSshd->port();
        h.user = gSshd->user;
        h.credId = credId;
        return h;
    }
    // Returns "" on failure so that the test continues; the EXPECT has already recorded the
    // failure.
    std::string saveHost(const std::string& credId, const std::string& encoding = "utf-8") {
        qv::Host h = hostRecord(credId);
        h.encoding = encoding;
        auto r = app.SaveHost(h);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r->id : "";
    }
    std::string passwordCred(const std::string& pw, const std::string& name = "pw") {
        qv::CredInput in;
        in.name = name;
        in.kind = "password";
        in.password = pw;
        auto r = app.SaveCred(in);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r->id : "";
    }
    std::string keyCred(const std::string& name = "fixture key") {
        qv::CredInput in;
        in.name = name;
        in.kind = "key";
        in.privateKey = qvtest::slurp(gSshd->keyPath);
        auto r = app.SaveCred(in);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r->id : "";
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(gSshd->port()); }
    // A first TestConnect to an unknown server is refused with a HOSTKEY_NEW| error, which parks
    // the key. TrustHostKey then stores the parked key for addr(). Every test needs this first,
    // because each vault starts with no known hosts.
    void trust() {
        auto r = app.TestConnect(hostRecord(passwordCred(gSshd->password)), "");
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().rfind("HOSTKEY_NEW|", 0), 0u) << r.error();
        ASSERT_TRUE(app.TrustHostKey(addr()).ok());
    }
    std::string connect(const std::string& hostId, int64_t cols = 80, int64_t rows = 24) {
        qv::ConnectOpts o;
        o.hostId = hostId;
        o.cols = cols;
        o.rows = rows;
        auto r = app.Connect(o);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r->id : "";
    }
    // Reads up to 1000 entries unfiltered and keeps those whose action equals `action` exactly.
    std::vector<qv::LogEntry> logs(const std::string& action) {
        std::vector<qv::LogEntry> out;
        auto r = app.ListLogs("", 1000);
        if (r.ok())
            for (auto& e : *r)
                if (e.action == action) out.push_back(e);
        return out;
    }

    qvtest::TempHome home;
    qv::App app;
    std::mutex evMu;
    std::condition_variable evCv;
    std::map<std::string, std::string> output;
    std::map<std::string, std::vector<std::string>> chunks;
    std::map<std::string, std::vector<std::string>> closedReasons;
    std::map<std::string, int64_t> unackedSeen;
    bool holdAcks = false;
};

TEST_F(SessionsTest, FirstUseParksTheKeyAndTrustLetsTheNextLoginThrough) {
    const std::string cred = passwordCred(gSshd->password, "运维");
    qv::Host h = hostRecord(cred);

    auto first = app.TestConnect(h, "");
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "HOSTKEY_NEW|" + addr() + "|ssh-ed25519|" + fingerprintOf(gSshd->hostKeyPub("ed25519")));
    // A refused key is only parked: nothing is stored until it is trusted.
    EXPECT_TRUE(app.ListKnownHosts()->empty());

    ASSERT_TRUE(app.TrustHostKey(addr()).ok());
    // The first trust consumes the parked key, so a second call with no new refused connection
    // fails.
    EXPECT_EQ(app.TrustHostKey(addr()).error(), "没有待确认的指纹，请重新连接");
    auto known = app.ListKnownHosts();
    ASSERT_EQ(known->size(), 1u);
    EXPECT_EQ((*known)[0].hostPort, addr());
    EXPECT_EQ((*known)[0].keyType, "ssh-ed25519");
    EXPECT_GT((*known)[0].added, 0);
    auto trusted = logs("信任指纹");
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(trusted[0].detail, "ssh-ed25519 " + fingerprintOf(gSshd->hostKeyPub("ed25519")));

    auto ok = app.TestConnect(h, "");
    ASSERT_TRUE(ok.ok()) << ok.error();
    // The success text names the credential's kind and name, the server's SSH banner and the
    // elapsed milliseconds.
    EXPECT_TRUE(std::regex_match(*ok, std::regex("连接成功（密码:运维，SSH-2\\.0-OpenSSH_[^，]+，耗时 [0-9]+ms）"))) << *ok;
    EXPECT_TRUE(logs("连接").empty()) << "TestConnect writes no log entry";
}

TEST_F(SessionsTest, LoginPlansAndTheirFailures) {
    trust();
    const std::string pw = passwordCred(gSshd->password, "pw");
    const std::string key = keyCred("k1");
    const std::string wrong = passwordCred("not-the-password", "wrong");

    struct Case {
        const char* what;
        std::string credId, oneTime;
        std::string expectPrefix;
    };
    // Only prefixes are compared, since `rfind(p, 0) == 0` means "starts with"; successful
    // messages end with a banner and timing that vary.
    const std::vector<Case> cases = {
        {"password credential ignores a one-time password", pw, "garbage", "连接成功（密码:pw，"},
        {"key credential", key, "", "连接成功（密钥:k1，"},
        {"one-time password", "", gSshd->password, "连接成功（临时密码，"},
        {"no credential, no password", "", "", "NEED_PASSWORD"},
        {"wrong password", wrong, "", "认证失败：用户名/密码/私钥不对，或服务器禁止了这种登录方式（" + addr() + "）"},
        {"deleted credential", "0123456789abcdef", "", "主机绑定的凭据已被删除，请重新选择"},
    };
    for (const auto& c : cases) {
        auto r = app.TestConnect(hostRecord(c.credId), c.oneTime);
        std::string got = r.ok() ? *r : r.error();
        EXPECT_EQ(got.rfind(c.expectPrefix, 0), 0u) << c.what << ": " << got;
        // NEED_PASSWORD must be the whole result, not just its start.
        if (c.expectPrefix == "NEED_PASSWORD") {
            EXPECT_EQ(got, "NEED_PASSWORD");
        }
    }

    // A user made only of spaces is rejected as empty.
    qv::Host blank = hostRecord(pw);
    blank.user = "   ";
    EXPECT_EQ(app.TestConnect(blank, "").error(), "用户名必填（一般是 root）");

    qv::Host closed = hostRecord(pw);
    // freeTcpPort yields a port with no listener, so the connection is refused rather than timing
    // out.
    closed.port = qvtest::freeTcpPort();
    EXPECT_EQ(app.TestConnect(closed, "").error(),
              "连接被拒绝：127.0.0.1:" + std::to_string(closed.port) + " 这个端口没有 SSH 服务，检查端口号");

    qv::Host port0 = hostRecord(pw);
    port0.port = 0;
    auto r0 = app.TestConnect(port0, "");
    std::string t0 = r0.ok() ? *r0 : r0.error();
    EXPECT_NE(t0.find("127.0.0.1:22"), std::string::npos) << t0;

    // Once locked, TestConnect reports kErrLocked even with valid credentials.
    app.Lock();
    EXPECT_EQ(app.TestConnect(hostRecord(pw), "").error(), qv::kErrLocked);
}

TEST_F(SessionsTest, ChangedKeyOfAnotherTypeIsRefusedLoggedAndReplacedInPlace) {
    trust();
    // Another trusted address first, so that "in place" is visible.
    auto other = std::make_shared<qv::KnownHost>(qv::KnownHost{"10.0.0.7:22", "ssh-ed25519", "SHA256:x", "AAAA", 1});
    {
        // The vault data is guarded by app.mu; the entry is inserted directly, behind the loopback
        // entry.
        std::lock_guard<std::mutex> lk(app.mu);
        app.data->knownHosts.push_back(other);
    }
    const std::string oldFp = fingerprintOf(gSshd->hostKeyPub("ed25519"));
    const std::string hostId = saveHost(passwordCred(gSshd->password));

    // Restarting with only an ECDSA host key makes the same address present a key of another type
    // than the trusted Ed25519 one.
    gSshd->halt();
    Sshd::Options o;
    o.hostKeyTypes = {"ecdsa"};
    ASSERT_TRUE(gSshd->start(o)) << gSshd->lastError();
    const std::string newFp = fingerprintOf(gSshd->hostKeyPub("ecdsa"));

    qv::ConnectOpts co;
    co.hostId = hostId;
    auto r = app.Connect(co);
    ASSERT_FALSE(r.ok());
    // The error carries the address, the new key type, then the old and new fingerprints,
    // separated by '|'.
    EXPECT_EQ(r.error(), "HOSTKEY_CHANGED|" + addr() + "|ecdsa-sha2-nistp256|" + oldFp + "|" + newFp);
    // Unlike TestConnect, a refused Connect writes a failed entry whose detail is the credential
    // label followed by the error.
    auto failed = logs("连接");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].ok);
    EXPECT_EQ(failed[0].detail, "密码:pw " + r.error());

    // Trusting replaces the entry in place: the size stays 2 and the loopback address keeps index
    // 0 with the new fingerprint.
    ASSERT_TRUE(app.TrustHostKey(addr()).ok());
    {
        std::lock_guard<std::mutex> lk(app.mu);
        ASSERT_EQ(app.data->knownHosts.size(), 2u);
        EXPECT_EQ(app.data->knownHosts[0]->hostPort, addr());
        EXPECT_EQ(app.data->knownHosts[0]->finger, newFp);
    }
    auto sorted = app.ListKnownHosts();
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_EQ((*sorted)[0].hostPort, "10.0.0.7:22");
    // Deleting an address that is not known still succeeds.
    EXPECT_TRUE(app.DeleteKnownHost("10.9.9.9:22").ok());
    EXPECT_TRUE(app.DeleteKnownHost("10.0.0.7:22").ok());
    EXPECT_EQ(app.ListKnownHosts()->size(), 1u);

    auto again = connect(hostId);
    EXPECT_FALSE(again.empty());

    gSshd->halt();
    // Restores the default key types so later tests meet the Ed25519 key again.
    ASSERT_TRUE(gSshd->start()) << gSshd->lastError();  // back to the Ed25519 key
}

TEST_F(SessionsTest, TerminalSizeRulesOutputInputAndResize) {
    trust();
    const std::string hostId = saveHost(passwordCred(gSshd->password));
    // stty reports "32 120" for a 10x3 request but "5 20" for 20x5, so a size that small is
    // replaced by 120 columns and 32 rows, while 20x5 is kept exactly.
    const std::string small = connect(hostId, 10, 3);
    const std::string exact = connect(hostId, 20, 5);
    ASSERT_NE(small, exact);
    auto list = app.ListSessions();
    EXPECT_EQ(list.size(), 2u);

    ASSERT_TRUE(app.Write(small, "stty size; echo mark-$((6*7))\n").ok());
    ASSERT_TRUE(waitOutput(small, "mark-42"));
    EXPECT_NE(outputOf(small).find("32 120"), std::string::npos) << outputOf(small);

    ASSERT_TRUE(app.Write(exact, "stty size; echo mark-$((6*7))\n").ok());
    ASSERT_TRUE(waitOutput(exact, "mark-42"));
    EXPECT_NE(outputOf(exact).find("5 20"), std::string::npos);

    ASSERT_TRUE(app.Resize(exact, 100, 40).ok());
    // A 1-column resize returns ok but changes nothing; stty still shows the earlier 100x40.
    EXPECT_TRUE(app.Resize(exact, 1, 40).ok()) << "too small: ignored";
    ASSERT_TRUE(app.Write(exact, "stty size; echo resized-$((1+1))\n").ok());
    ASSERT_TRUE(waitOutput(exact, "resized-2"));
    EXPECT_NE(outputOf(exact).find("40 100"), std::string::npos);

    // Each operation reports the same error for an unknown session id.
    EXPECT_EQ(app.Write("nope", "x").error(), "会话已断开");
    EXPECT_EQ(app.Resize("nope", 80, 24).error(), "会话已断开");
    EXPECT_EQ(app.SetEncoding("nope", "gbk").error(), "会话已断开");

    // The two connects give two successful entries, each with the detail "user / credential
    // label".
    auto opened = logs("连接");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].ok);
    EXPECT_EQ(opened[0].detail, gSshd->user + " / 密码:pw");
    // app.mu is held to read lastUsed, which Connect sets on the host record.
    std::lock_guard<std::mutex> lk(app.mu);
    EXPECT_GT(app.data->hosts[0]->lastUsed, 0);
}

TEST_F(SessionsTest, EveryWayOfEndingIsLoggedAndAnnouncedOnce) {
    trust();
    const std::string hostId = saveHost(passwordCred(gSshd->password));

    const std::string ok = connect(hostId);
    // A clean exit and a non-zero status give different close reasons; see the expected values
    // below.
    ASSERT_TRUE(app.Write(ok, "exit 0\n").ok());
    ASSERT_TRUE(waitClosed(ok));
    const std::string bad = connect(hostId);
    ASSERT_TRUE(app.Write(bad, "exit 3\n").ok());
    ASSERT_TRUE(waitClosed(bad));
    const std::string manual = connect(hostId);
    ASSERT_TRUE(app.Disconnect(manual).ok());
    ASSERT_TRUE(waitClosed(manual));
    // The shell's end and a Disconnect racing each other.
    const std::string raced = connect(hostId);
    // The shell's own exit and a Disconnect race each other; whichever wins, exactly one
    // term:closed must be announced.
    std::thread t([&] { (void)app.Write(raced, "exit\n"); });
    (void)app.Disconnect(raced);
    t.join();
    ASSERT_TRUE(waitClosed(raced));

    // Disconnecting a session that has already ended succeeds quietly, but writing to it fails.
    EXPECT_TRUE(app.Disconnect(ok).ok()) << "an ended session disconnects quietly";
    EXPECT_EQ(app.Write(ok, "x").error(), "会话已断开");
    std::this_thread::sleep_for(200ms);  // any second announcement would arrive by now

    std::lock_guard<std::mutex> lk(evMu);
    EXPECT_EQ(closedReasons[ok], std::vector<std::string>{"会话结束"});
    EXPECT_EQ(closedReasons[bad], std::vector<std::string>{"连接断开: process exited with status 3"});
    EXPECT_EQ(closedReasons[manual], std::vector<std::string>{"手动断开"});
    EXPECT_EQ(closedReasons[raced].size(), 1u);
    EXPECT_TRUE(app.ListSessions().empty());
    auto ends = logs("断开");
    // Four endings give exactly four entries. Each records the address and the name the session
    // opened with, and ends with its duration in seconds.
    ASSERT_EQ(ends.size(), 4u);
    for (auto& e : ends) {
        EXPECT_TRUE(std::regex_match(e.detail, std::regex(".+，时长 [0-9]+s"))) << e.detail;
        EXPECT_EQ(e.addr, addr());
        EXPECT_EQ(e.host, "测试机");
    }
}

TEST_F(SessionsTest, ASessionOutlivesItsHostRecordAndEndsUnderTheNameItOpenedWith) {
    trust();
    qv::ConnectOpts missing;
    missing.hostId = "0000000000000000";
    EXPECT_EQ(app.Connect(missing).error(), "主机不存在");

    const std::string hostId = saveHost(passwordCred(gSshd->password));
    const std::string sid = connect(hostId);
    // Deleting the host record leaves the live session working and listed under its original name
    // and id.
    ASSERT_TRUE(app.DeleteHost(hostId).ok());
    ASSERT_TRUE(app.Write(sid, "echo still-$((5*5))\n").ok());
    ASSERT_TRUE(waitOutput(sid, "still-25"));
    auto list = app.ListSessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "测试机");
    EXPECT_EQ(list[0].hostId, hostId);

    // Disconnect works while the vault is locked. The end's log entry is held back and appears
    // only after Unlock.
    app.Lock();  // the end is logged while locked: it waits for the next unlock
    ASSERT_TRUE(app.Disconnect(sid).ok());
    ASSERT_TRUE(waitClosed(sid));
    qv::ConnectOpts o;
    o.hostId = hostId;
    EXPECT_EQ(app.Connect(o).error(), qv::kErrLocked);
    ASSERT_TRUE(app.Unlock("correct horse battery").ok());
    auto ends = logs("断开");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].host, "测试机");
    EXPECT_EQ(ends[0].detail.rfind("手动断开，时长 ", 0), 0u);
}

TEST_F(SessionsTest, ProgramExitClosesEverySessionAndFlushesTheVault) {
    trust();
    const std::string hostId = saveHost(passwordCred(gSshd->password));
    const std::string a = connect(hostId), b = connect(hostId);
    // With a 60s delay the debounced save cannot fire, so the records can reach the file only
    // through shutdown's flush. The reopened App reads that file from the same temporary home.
    app.saveDelay = 60s;  // the "断开" records must reach the file through the exit's flush
    app.shutdown();
    {
        std::lock_guard<std::mutex> lk(evMu);
        EXPECT_EQ(closedReasons[a], std::vector<std::string>{"程序退出"});
        EXPECT_EQ(closedReasons[b], std::vector<std::string>{"程序退出"});
    }
    qv::App reopened;
    ASSERT_TRUE(reopened.Unlock("correct horse battery").ok());
    auto l = reopened.ListLogs("断开", 10);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->size(), 2u);
}

TEST_F(SessionsTest, GbkOutputSplitAcrossReadsAndGbkInput) {
    trust();
    const std::string sid = connect(saveHost(passwordCred(gSshd->password), "gbk"));
    // "中文" is D6 D0 CE C4 in GBK; the first read ends after the lead byte of the first character.
    ASSERT_TRUE(app.Write(sid, "printf 'A\\326'; sleep 0.5; printf '\\320\\316\\304\\n'; echo end-$((2+3))\n").ok());
    ASSERT_TRUE(waitOutput(sid, "end-5"));
    const std::string out = outputOf(sid);
    EXPECT_NE(out.find("A中文"), std::string::npos) << out;
    // EF BF BD is U+FFFD encoded in UTF-8; its absence shows that no byte was dropped as invalid.
    EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";

    ASSERT_TRUE(app.Write(sid, "echo 中文 | od -An -tx1; echo end-$((3+4))\n").ok());
    ASSERT_TRUE(waitOutput(sid, "end-7"));
    // Typed input is converted to GBK before it is sent: od shows the four GBK bytes followed by
    // the newline 0a.
    EXPECT_NE(outputOf(sid).find("d6 d0 ce c4 0a"), std::string::npos) << outputOf(sid);

    ASSERT_TRUE(app.SetEncoding(sid, "GBK").ok());  // capitals: UTF-8
    ASSERT_TRUE(app.Write(sid, "echo 中文 | od -An -tx1; echo end-$((4+4))\n").ok());
    ASSERT_TRUE(waitOutput(sid, "end-8"));
    // After the switch, od shows the three-byte UTF-8 forms, so input is no longer converted.
    EXPECT_NE(outputOf(sid).find("e4 b8 ad e6 96 87 0a"), std::string::npos);
}

TEST_F(SessionsTest, InstallingAKeyIsIdempotentAndKeepsTheLineExactly) {
    trust();
    const std::string sid = connect(saveHost(passwordCred(gSshd->password)));
    const std::string keyFile = gSshd->home + "/.ssh/authorized_keys";
    // This test assumes the shared home has no ~/.ssh; the last line of the test removes it again.
    ASSERT_NE(access((gSshd->home + "/.ssh").c_str(), F_OK), 0) << "the home starts without ~/.ssh";

    auto gen = app.GenerateKey("it's mine");
    ASSERT_TRUE(gen.ok()) << gen.error();
    const std::string line = gen->publicKey;
    // In the key's comment the space became '-' while the apostrophe was kept.
    ASSERT_NE(line.find("it's-mine"), std::string::npos) << line;

    auto first = app.InstallPublicKey(sid, gen->id);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, "公钥已安装到 " + gSshd->user + "@" + addr() + " 的 ~/.ssh/authorized_keys");
    // The file holds exactly the key line and one newline: nothing else is added.
    EXPECT_EQ(qvtest::slurp(keyFile), line + "\n");
    struct stat st {};
    ASSERT_EQ(stat((gSshd->home + "/.ssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file is loosened to 0644 so that the repeated install, which adds nothing, must still
    // set 0600 again.
    chmod(keyFile.c_str(), 0644);
    auto second = app.InstallPublicKey(sid, gen->id);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, "公钥已存在，无需重复安装");
    EXPECT_EQ(qvtest::slurp(keyFile), line + "\n");
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "modes are set again";

    // The fixture's key, already present under another comment, counts as installed.
    std::string fixtureLine = qvtest::slurp(gSshd->pubPath);
    // Replaces the key line's last space-separated field, its comment, while keeping the type and
    // key body.
    fixtureLine = fixtureLine.substr(0, fixtureLine.rfind(' ')) + " another-comment\n";
    {
        std::ofstream f(keyFile, std::ios::app);
        f << fixtureLine;
    }
    // The key is recognised by its type and body, whatever its comment.
    auto present = app.InstallPublicKey(sid, keyCred("fixture"));
    ASSERT_TRUE(present.ok()) << present.error();
    EXPECT_EQ(*present, "公钥已存在，无需重复安装");

    // Three install calls succeeded and each is logged, including the two that found the key
    // already present.
    EXPECT_EQ(logs("安装公钥").size(), 3u);
    EXPECT_EQ(app.InstallPublicKey(sid, passwordCred("x")).error(), "请选一个密钥类凭据");
    // An unknown credential id gives the same message as a password credential.
    EXPECT_EQ(app.InstallPublicKey(sid, "feedfeedfeedfeed").error(), "请选一个密钥类凭据");
    EXPECT_EQ(app.InstallPublicKey("nope", gen->id).error(), "会话已断开");
    qvtest::runShell("rm -rf " + gSshd->home + "/.ssh");
}

TEST_F(SessionsTest, KeepAliveSurvivesAnsweredProbesAndEndsAFrozenServer) {
    trust();
    auto s = app.GetSettings();
    ASSERT_TRUE(s.ok());
    s->keepAliveSec = 1;
    ASSERT_TRUE(app.SaveSettings(*s).ok());
    // This process-wide wait is shortened so that three missed probes take about 4.5s. It is
    // restored before the ASSERT, so a failure cannot leave the short value in place for later
    // tests.
    qv::gKeepAliveReplyWait = 1500ms;
    const std::string sid = connect(saveHost(passwordCred(gSshd->password)));

    // sshd answers keepalive@openssh.com with a failure reply: the session lives on.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(app.ListSessions().size(), 1u);

    const auto frozenAt = std::chrono::steady_clock::now();
    gSshd->freeze();
    const bool ended = waitClosed(sid, 20s);
    // Thawed before any assertion, so the shared server answers again for later tests even if this
    // one fails.
    gSshd->thaw();
    qv::gKeepAliveReplyWait = 15000ms;
    ASSERT_TRUE(ended);
    // Three unanswered probes of 1500ms each take at least 4.5s.
    EXPECT_GE(std::chrono::steady_clock::now() - frozenAt, 3 * 1500ms) << "three probes went unanswered";
    std::lock_guard<std::mutex> lk(evMu);
    EXPECT_EQ(closedReasons[sid], std::vector<std::string>{"服务器长时间无响应，已断开"});
}

TEST_F(SessionsTest, UnacknowledgedOutputHoldsTheServerBackAndCtrlCStillWorks) {
    trust();
    const std::string sid = connect(saveHost(passwordCred(gSshd->password)));
    holdAcks = true;
    ASSERT_TRUE(app.Write(sid, "yes\n").ok());
    // The output stops growing at about the limit of unacknowledged bytes.
    ASSERT_TRUE(waitFor([&] { return unackedSeen[sid] >= qv::Session::kMaxUnacked; }));
    int64_t last = -1;
    // Then poll for up to 50 × 100ms = 5s until two samples in a row are equal, which means the
    // reader has stopped.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lk(evMu);
        if (unackedSeen[sid] == last && last > 0) break;
        last = unackedSeen[sid];
    }
    EXPECT_GE(last, qv::Session::kMaxUnacked);
    // The total may pass the cap, but by no more than one read chunk.
    EXPECT_LE(last, qv::Session::kMaxUnacked + static_cast<int64_t>(qv::Session::kReadChunk));

    // Ctrl-C (byte 0x03) is written while output is still held back, so input is not blocked by
    // output flow control.
    ASSERT_TRUE(app.Write(sid, "\x03").ok());
    {
        std::lock_guard<std::mutex> lk(evMu);
        holdAcks = false;
    }
    // Acknowledging all counted bytes at once releases the reader; chunks that arrive later are
    // acknowledged by onEvent, since holdAcks is now false.
    app.ackOutput(sid, last);
    ASSERT_TRUE(app.Write(sid, "echo stopped-$((9*9))\n").ok());
    EXPECT_TRUE(waitOutput(sid, "stopped-81", 20s));
}

TEST_F(SessionsTest, HundredConnectionsLeaveNoThreadsOrDescriptorsBehind) {
    trust();
    const std::string hostId = saveHost(passwordCred(gSshd->password));
    (void)connect(hostId);  // warm up lazily created process-wide state
    app.shutdown();
    ASSERT_TRUE(qv::waitSessionTasks(10s));
    const int fds = countDir("/proc/self/fd"), threads = countDir("/proc/self/task");
    for (int i = 0; i < 100; ++i) {
        std::string sid = connect(hostId);
        ASSERT_FALSE(sid.empty());
        ASSERT_TRUE(app.Disconnect(sid).ok());
    }
    ASSERT_TRUE(qv::waitSessionTasks(10s));
    // Every SSH connection is gone once the session tasks have finished.
    EXPECT_EQ(qv::ssh::liveConnections(), 0);
    // A task has counted itself out a moment before its thread is gone.
    for (int i = 0; i < 50 && (countDir("/proc/self/fd") != fds || countDir("/proc/self/task") != threads); ++i)
        std::this_thread::sleep_for(100ms);
    // Both counts must be back at the baseline taken after the warm-up.
    EXPECT_EQ(countDir("/proc/self/fd"), fds);
    EXPECT_EQ(countDir("/proc/self/task"), threads);
}

}  // namespace
