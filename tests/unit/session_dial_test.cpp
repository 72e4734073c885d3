// The pure parts of reaching a host: address strings, error sentences, host key texts, the
// durations of the end-of-session log and the key installation command.
#include <gtest/gtest.h>

#include "session/dial.h"
#include "session/install.h"
#include "session/session.h"

namespace {

TEST(HostPort, BracketsIpv6LiteralsOnly) {
    struct Case {
        std::string addr;
        int64_t port;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{"2001:db8::5", 2222, "[2001:db8::5]:2222"},
                                           {"[2001:db8::5]", 2222, "[2001:db8::5]:2222"},
                                           {"[[::1]]", 22, "[::1]:22"},
                                           {"10.0.0.7", 22, "10.0.0.7:22"},
                                           {"example.com", 2200, "example.com:2200"}}) {
        qv::Host h;
        h.addr = c.addr;
        h.port = c.port;
        EXPECT_EQ(qv::hostPort(h), c.want) << c.addr;
    }
}

TEST(FriendlyDialErr, MapsEachCauseInOrderOfPrecedence) {
    const std::string a = "10.0.0.7:22";
    struct Case {
        std::string err, want;
    };
    const std::vector<Case> cases = {
        {"ssh: unable to authenticate, attempted methods [none password]",
         "认证失败：用户名/密码/私钥不对，或服务器禁止了这种登录方式（10.0.0.7:22）"},
        {"dial tcp 10.0.0.7:22: connection refused", "连接被拒绝：10.0.0.7:22 这个端口没有 SSH 服务，检查端口号"},
        {"dial tcp 10.0.0.7:22: no route to host", "无法到达 10.0.0.7:22：多半是对方防火墙没放行你这台电脑的 IP"},
        {"dial tcp 10.0.0.7:22: i/o timeout", "连接超时：10.0.0.7:22 不通（IP 写错 / 防火墙拦截 / 机器关机）"},
        {"ssh handshake: deadline exceeded", "连接超时：10.0.0.7:22 不通（IP 写错 / 防火墙拦截 / 机器关机）"},
        {"dial tcp: lookup nowhere: no such host", "域名解析失败：10.0.0.7:22"},
        {"ssh handshake: Protocol mismatch", "连接失败：ssh handshake: Protocol mismatch"},
        // The first row wins over a later one.
        {"unable to authenticate after connection refused", "认证失败：用户名/密码/私钥不对，或服务器禁止了这种登录方式（10.0.0.7:22）"},
        // Case matters.
        {"Connection Refused", "连接失败：Connection Refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::friendlyDialErr(c.err, a), c.want) << c.err;
}

TEST(ExtractHostKeyErr, CutsAwayWhatComesBeforeTheTag) {
    EXPECT_EQ(qv::extractHostKeyErr("ssh: handshake failed: HOSTKEY_NEW|a:22|ssh-rsa|SHA256:x"),
              "HOSTKEY_NEW|a:22|ssh-rsa|SHA256:x");
    EXPECT_EQ(qv::extractHostKeyErr("HOSTKEY_CHANGED|a|b|c|d"), "HOSTKEY_CHANGED|a|b|c|d");
    EXPECT_FALSE(qv::extractHostKeyErr("connection refused").has_value());
}

TEST(FormatDuration, RoundsToTheNearestSecondAndKeepsInnerZeroUnits) {
    using namespace std::chrono;
    struct Case {
        milliseconds d;
        const char* want;
    };
    for (const auto& c : std::vector<Case>{{0ms, "0s"},
                                           {9400ms, "9s"},
                                           {59600ms, "1m0s"},
                                           {270s, "4m30s"},
                                           {3605s, "1h0m5s"},
                                           {3723s, "1h2m3s"},
                                           {milliseconds(26 * 3600000 + 180000), "26h3m0s"},
                                           {499ms, "0s"},
                                           {500ms, "1s"}})
        EXPECT_EQ(qv::formatDuration(c.d), c.want) << c.d.count();
}

TEST(InstallKeyCommand, QuotesBothTextsAndMatchesOnTypeAndKeyOnly) {
    EXPECT_EQ(qv::shellQuote("it's"), "'it'\\''s'");
    auto cmd = qv::installKeyCommand("ssh-ed25519 AAAAC3 o'neil");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(*cmd,
              "umask 077; mkdir -p ~/.ssh && touch ~/.ssh/authorized_keys && chmod 700 ~/.ssh && chmod 600 "
              "~/.ssh/authorized_keys; if grep -qF 'ssh-ed25519 AAAAC3' ~/.ssh/authorized_keys; then echo EXISTS; "
              "else printf '%s\\n' 'ssh-ed25519 AAAAC3 o'\\''neil' >> ~/.ssh/authorized_keys && echo ADDED; fi");
    EXPECT_FALSE(qv::installKeyCommand("ssh-ed25519").has_value());
    EXPECT_FALSE(qv::installKeyCommand("").has_value());
}

}  // namespace
