#include <gtest/gtest.h>

#include "app/app.h"
#include "support/temp_home.h"

namespace qv {
namespace {

struct HostsTest : ::testing::Test {
    qvtest::TempHome home;
    App app;
    void SetUp() override {
        app.clock = [] { return int64_t{1700000000}; };
        ASSERT_TRUE(app.InitVault("master-pass-1").ok());
    }
    static Host host(const std::string& addr, const std::string& user = "root") {
        Host h;
        h.addr = addr;
        h.user = user;
        return h;
    }
};

TEST_F(HostsTest, SaveHostChecksInOrderAndTidiesInput) {
    struct Case {
        const char* name;
        Host in;
        const char* err;  // nullptr: accepted
        std::function<void(const Host&)> check;
    };
    auto h = [](std::string addr, std::string user, int64_t port = 0) {
        Host x = host(addr, user);
        x.port = port;
        return x;
    };
    const std::vector<Case> cases = {
        {"empty address", h("  ", "root"), "IP/域名必填", {}},
        {"address with port", h("10.0.0.1:22", "root"), "地址里不要带端口或协议，端口单独填", {}},
        {"address with scheme", h("ssh://example.com", "root"), "地址里不要带端口或协议，端口单独填", {}},
        {"address with path", h("example.com/x", "root"), "地址里不要带端口或协议，端口单独填", {}},
        {"address with inner blank", h("exa mple.com", "root"), "地址里不要带端口或协议，端口单独填", {}},
        {"address checked before user", h("a:1", ""), "地址里不要带端口或协议，端口单独填", {}},
        {"empty user", h("example.com", " "), "用户名必填（一般是 root）", {}},
        {"port 65536", h("example.com", "root", 65536), "端口范围 1-65535", {}},
        {"port -1", h("example.com", "root", -1), "端口范围 1-65535", {}},
        {"trimmed address names the host", h("  example.com\t", " root "), nullptr,
         [](const Host& r) {
             EXPECT_EQ(r.addr, "example.com");
             EXPECT_EQ(r.name, "example.com");
             EXPECT_EQ(r.user, "root");
             EXPECT_EQ(r.port, 22);
             EXPECT_EQ(r.encoding, "utf-8");
             EXPECT_EQ(r.id.size(), 16u);
             EXPECT_EQ(r.created, 1700000000);
         }},
        {"bare IPv6", h("fe80::1", "root", 2222), nullptr, [](const Host& r) { EXPECT_EQ(r.addr, "fe80::1"); }},
        {"bracketed IPv6", h("[::1]", "root"), nullptr, [](const Host& r) { EXPECT_EQ(r.addr, "[::1]"); }},
    };
    for (const auto& c : cases) {
        auto r = app.SaveHost(c.in);
        if (c.err != nullptr) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.err) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            c.check(r.value());
        }
    }
    // Only the successful saves were stored.
    EXPECT_EQ(app.ListHosts().value().size(), 3u);
}

TEST_F(HostsTest, EncodingIsGbkOnlyInSmallLetters) {
    for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"gbk", "gbk"}, {"GBK", "utf-8"}, {"", "utf-8"}, {"latin1", "utf-8"}}) {
        Host h = host("example.com");
        h.encoding = in;
        EXPECT_EQ(app.SaveHost(h).value().encoding, want) << in;
    }
}

TEST_F(HostsTest, UpdateKeepsCreationAndLastUseAndPlace) {
    Host a = app.SaveHost(host("a.example")).value();
    Host b = app.SaveHost(host("b.example")).value();
    app.data->hosts[0]->lastUsed = 1234;
    a.name = "改名";
    a.created = 0;
    a.lastUsed = 0;
    Host saved = app.SaveHost(a).value();
    EXPECT_EQ(saved.created, 1700000000);
    EXPECT_EQ(saved.lastUsed, 1234);
    auto list = app.ListHosts().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "改名");
    EXPECT_EQ(list[1].id, b.id);

    Host ghost = host("c.example");
    ghost.id = "0123456789abcdef";
    EXPECT_EQ(app.SaveHost(ghost).error(), "主机不存在");
    Host badCred = host("c.example");
    badCred.credId = "nope";
    EXPECT_EQ(app.SaveHost(badCred).error(), "所选凭据不存在");
    EXPECT_EQ(app.ListHosts().value().size(), 2u);
}

TEST_F(HostsTest, DeleteKeepsTheOrderOfTheOthers) {
    Host a = app.SaveHost(host("a.example")).value();
    Host b = app.SaveHost(host("b.example")).value();
    Host c = app.SaveHost(host("c.example")).value();
    ASSERT_TRUE(app.DeleteHost(b.id).ok());
    auto list = app.ListHosts().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, a.id);
    EXPECT_EQ(list[1].id, c.id);
    EXPECT_EQ(app.DeleteHost(b.id).error(), "主机不存在");
}

TEST_F(HostsTest, GroupsAreTrimmedAndListedOnceWithTheHostsOwnGroupsAfter) {
    ASSERT_TRUE(app.SaveGroups({" 生产 ", "", "  ", "测试", "生产"}).ok());
    EXPECT_EQ(app.data->groups, (std::vector<std::string>{"生产", "测试", "生产"}));
    EXPECT_EQ(app.ListGroups().value(), (std::vector<std::string>{"生产", "测试"}));

    ASSERT_TRUE(app.SaveGroups({"默认"}).ok());
    Host h1 = host("a.example");
    h1.group = "默认";
    Host h2 = host("b.example");
    h2.group = " 数据库 ";
    ASSERT_TRUE(app.SaveHost(h1).ok());
    ASSERT_TRUE(app.SaveHost(h2).ok());
    EXPECT_EQ(app.ListGroups().value(), (std::vector<std::string>{"默认", "数据库"}));
    EXPECT_EQ(app.data->groups, std::vector<std::string>{"默认"});  // saving a host adds no group
}

TEST_F(HostsTest, HostsSurviveAReopen) {
    Host a = app.SaveHost(host("a.example")).value();
    App other;
    ASSERT_TRUE(other.Unlock("master-pass-1").ok());
    auto list = other.ListHosts().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, a.id);
}

}  // namespace
}  // namespace qv
