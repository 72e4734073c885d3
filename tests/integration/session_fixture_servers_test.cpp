// Logins and failures against small fixture servers: several keyboard-interactive prompts, long
// banners, and servers that misbehave during the version or key exchange.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "app/app.h"
#include "session/dial.h"
#include "session/session.h"
#include "ssh/connection.h"
#include "support/ssh_fake_server.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using qvtest::FakeSshServer;
using qvtest::RawServer;

namespace {

class FixtureServersTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app.InitVault("correct horse battery").ok()); }
    // gDialLimits is process-wide. Resetting it after each test keeps the 2 s handshake limit set
    // in one test from reaching the next.
    void TearDown() override { qv::gDialLimits = qv::DialLimits{}; }

    qv::Host host(int port, const std::string& user, const std::string& credId) {
        qv::Host h;
        h.name = "fixture";
        h.addr = "127.0.0.1";
        h.port = port;
        h.user = user;
        h.credId = credId;
        return h;
    }
    std::string passwordCred(const std::string& pw) {
        qv::CredInput in;
        in.name = "pw";
        in.kind = "password";
        in.password = pw;
        auto r = app.SaveCred(in);
        EXPECT_TRUE(r.ok()) << r.error();
        // When saving fails, the failure is recorded and an empty credential id is returned.
        return r.ok() ? r->id : "";
    }
    // First contact: the key is new; trusting it lets the next dial through.
    void trust(const qv::Host& h) {
        // The first dial must fail with a HOSTKEY_NEW error naming 127.0.0.1. The key is then
        // trusted under hostPort(h), which is what lets later dials through.
        auto r = app.TestConnect(h, "");
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().rfind("HOSTKEY_NEW|127.0.0.1:", 0), 0u) << r.error();
        ASSERT_TRUE(app.TrustHostKey(qv::hostPort(h)).ok());
    }

    qvtest::TempHome home;
    qv::App app;
};

TEST_F(FixtureServersTest, PasswordAnswersEveryPromptOfOneKeyboardInteractiveRequest) {
    FakeSshServer::Options o;
    // The server asks three prompts in one keyboard-interactive request. The saved password must
    // answer every one, with exactly one login counted.
    o.kbdPrompts = 3;
    FakeSshServer srv(o);
    ASSERT_TRUE(srv.start());
    qv::Host h = host(srv.port(), o.user, passwordCred(o.password));
    trust(h);

    auto r = app.TestConnect(h, "");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->rfind("连接成功（密码:pw，SSH-2.0-libssh", 0), 0u) << *r;
    EXPECT_EQ(srv.logins(), 1);

    // Here the host has no credential and the password is passed to the call itself. A wrong saved
    // password must instead give the authentication text with the host and port.
    auto once = app.TestConnect(host(srv.port(), o.user, ""), o.password);
    ASSERT_TRUE(once.ok()) << once.error();
    EXPECT_EQ(once->rfind("连接成功（临时密码，", 0), 0u);

    auto wrong = app.TestConnect(host(srv.port(), o.user, passwordCred("nope")), "");
    EXPECT_EQ(wrong.error(), "认证失败：用户名/密码/私钥不对，或服务器禁止了这种登录方式（127.0.0.1:" +
                                 std::to_string(srv.port()) + "）");
}

TEST_F(FixtureServersTest, BannerKeepsWholeMessagesUntilItHolds8192Bytes) {
    FakeSshServer::Options o;
    // Whole messages are kept until the banner holds 8192 bytes. 5000 is under the limit, so the
    // 4000 is added, giving 9000. The banner then holds at least 8192, so the 100-byte third
    // message is dropped.
    o.bannerSizes = {5000, 4000, 100};
    FakeSshServer srv(o);
    ASSERT_TRUE(srv.start());
    qv::Host h = host(srv.port(), o.user, passwordCred(o.password));
    trust(h);

    qv::DialOutcome d = qv::dialHost(app, h, "");
    ASSERT_FALSE(d.error.has_value()) << *d.error;
    d.conn->close();
    EXPECT_EQ(d.banner.size(), 9000u);
    EXPECT_EQ(d.banner, srv.banner(0) + srv.banner(1));
    EXPECT_EQ(d.label, "密码:pw");
}

TEST_F(FixtureServersTest, MisbehavingServersGiveASentenceAndLeaveNothingBehind) {
    // With a 2 s handshake limit, the Silent server must take at least 2 s and every case less
    // than 10 s.
    qv::gDialLimits.handshake = 2s;
    const std::string cred = passwordCred("x");
    struct Case {
        RawServer::Mode mode;
        const char* what;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {RawServer::Mode::Silent, "never sends its version", "连接超时：127.0.0.1:"},
        {RawServer::Mode::Garbage, "garbage instead of a version", "连接失败："},
        {RawServer::Mode::DropInKex, "drops the connection in the key exchange", "连接失败："},
        {RawServer::Mode::UnknownHostKey, "offers an unknown host key type", "连接失败："},
    };
    for (const auto& c : cases) {
        RawServer srv(c.mode);
        ASSERT_TRUE(srv.start());
        const auto t0 = std::chrono::steady_clock::now();
        auto r = app.TestConnect(host(srv.port(), "u", cred), "");
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error();
        if (c.mode == RawServer::Mode::Silent) {
            EXPECT_EQ(r.error(), "连接超时：127.0.0.1:" + std::to_string(srv.port()) +
                                     " 不通（IP 写错 / 防火墙拦截 / 机器关机）");
            EXPECT_GE(took, 2s) << "the deadline, not earlier";
        }
        EXPECT_LT(took, 10s) << c.what;
        // Only bytes 1 to 31 are rejected. Where char is signed, the UTF-8 bytes of the message
        // text are negative and pass this check.
        EXPECT_TRUE(std::none_of(r.error().begin(), r.error().end(), [](char ch) { return ch > 0 && ch < 0x20; }))
            << "no control characters from the server reach the page";
        srv.stop();
    }
    // After all cases, no host key may still be pending and no SSH connection may be left open.
    std::lock_guard<std::mutex> lk(app.smu);
    EXPECT_TRUE(app.pendKeys.empty());
    EXPECT_EQ(qv::ssh::liveConnections(), 0);
}

}  // namespace
