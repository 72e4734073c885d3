// GB18030 conversion of terminal output and input, and the per-session state that joins
// characters cut by read boundaries.
#include <gtest/gtest.h>

#include "app/app.h"
#include "session/charset.h"
#include "session/session.h"

namespace {

std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int c : v) s.push_back(static_cast<char>(c));
    return s;
}

const std::string kRepl = "\xEF\xBF\xBD";

TEST(Gb18030Decode, FollowsTheFixedRulesForEveryKindOfSequence) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
        std::size_t consumed;
        bool incomplete;
    };
    const std::vector<Case> cases = {
        {"ascii", "abc\r\n", "abc\r\n", 5, false},
        {"two-byte characters", b({0xD6, 0xD0, 0xCE, 0xC4}), "中文", 4, false},
        {"0x80 alone is the euro sign", b({0x80}), "€", 1, false},
        {"0xFF alone is U+FFFD", b({'a', 0xFF, 'b'}), "a" + kRepl + "b", 3, false},
        {"four-byte BMP code", b({0x81, 0x30, 0x81, 0x30}), "\xC2\x80", 4, false},
        {"the four-byte code of U+FFFD itself", b({'a', 0x84, 0x31, 0xA4, 0x37, 'b'}), "a" + kRepl + "b", 6, false},
        {"four-byte supplementary code", b({0x90, 0x30, 0x81, 0x30}), "\xF0\x90\x80\x80", 4, false},
        {"four-byte code beyond U+10FFFF: lead alone", b({0xE3, 0x32, 0x9A, 0x36, 'x', 'y'}),
         kRepl + "2" + kRepl + "6xy", 6, false},
        {"bad trail byte: lead alone, then go on", b({0x81, 0x20, 'x'}), kRepl + " x", 3, false},
        {"four-byte prefix with a bad third byte", b({0x81, 0x30, 0x20}), kRepl + "0 ", 3, false},
        {"lead byte at the end", b({'a', 0xD6}), "a", 1, true},
        {"four-byte code cut after two bytes", b({'a', 0x81, 0x30}), "a", 1, true},
        {"four-byte code cut after three bytes", b({0x81, 0x30, 0x81}), "", 0, true},
    };
    for (const auto& c : cases) {
        auto r = qv::gb18030Decode(c.in, true);
        EXPECT_EQ(r.utf8, c.out) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(r.incomplete, c.incomplete) << c.what;
    }
}

TEST(Gb18030Decode, RunsOfInvalidBytesNeedMoreRoomThanTwiceTheInput) {
    std::string in(10000, static_cast<char>(0xFF));
    auto r = qv::gb18030Decode(in, true);
    EXPECT_EQ(r.consumed, in.size());
    EXPECT_EQ(r.utf8.size(), in.size() * 3);
}

TEST(Gb18030Encode, ConvertsChineseAndLeavesAsciiAlone) {
    EXPECT_EQ(qv::gb18030Encode("中文"), b({0xD6, 0xD0, 0xCE, 0xC4}));
    EXPECT_EQ(qv::gb18030Encode("ls -l\n"), "ls -l\n");
    EXPECT_EQ(qv::gb18030Encode("€"), b({0xA2, 0xE3}));
    EXPECT_EQ(qv::gb18030Encode("\xF0\x90\x80\x80"), b({0x90, 0x30, 0x81, 0x30}));
    EXPECT_FALSE(qv::gb18030Encode("\xC3").has_value()) << "invalid UTF-8";
}

class SessionCharsetTest : public ::testing::Test {
protected:
    std::shared_ptr<qv::Session> make(const std::string& enc) {
        qv::Session::Params p;
        p.id = "s";
        p.enc = enc;
        return std::make_shared<qv::Session>(app, std::move(p));
    }
    qv::App app;
};

TEST_F(SessionCharsetTest, ACharacterCutByAReadComesOutWhole) {
    auto s = make("gbk");
    EXPECT_EQ(s->decode(b({'A', 0xD6})), "A");
    EXPECT_EQ(s->pend, b({0xD6}));
    EXPECT_EQ(s->decode(b({0xD0})), "中");
    EXPECT_EQ(s->decode(b({0xD6})), "") << "nothing to emit";
    EXPECT_EQ(s->decode(b({0xD0, 0xCE, 0xC4})), "中文");
    // A four-byte code cut after its second byte.
    EXPECT_EQ(s->decode(b({0x90, 0x30})), "");
    EXPECT_EQ(s->pend.size(), 2u);
    EXPECT_EQ(s->decode(b({0x81, 0x30, 'z'})), "\xF0\x90\x80\x80z");
    EXPECT_TRUE(s->pend.empty());
}

TEST_F(SessionCharsetTest, Utf8PassesBytesUntouchedEvenInvalidOnes) {
    auto s = make("utf-8");
    EXPECT_EQ(s->decode("\xE4\xB8"), "\xE4\xB8");
    EXPECT_EQ(s->decode("\xAD\xFF"), "\xAD\xFF");
    EXPECT_EQ(s->encodeInput("中文"), "中文");
}

TEST_F(SessionCharsetTest, SwitchingDropsAHeldBackByteAndOnlyExactGbkSelectsGbk) {
    auto s = make("gbk");
    EXPECT_EQ(s->decode(b({0xD6})), "");
    s->switchEncoding("utf-8");
    EXPECT_TRUE(s->pend.empty());
    EXPECT_EQ(s->decode("x"), "x");
    for (const char* name : {"GBK", "gb18030", "", "latin1"}) {
        s->switchEncoding("gbk");
        s->switchEncoding(name);
        EXPECT_EQ(s->enc, "utf-8") << name;
    }
    s->switchEncoding("gbk");
    EXPECT_EQ(s->encodeInput("中文 ls"), b({0xD6, 0xD0, 0xCE, 0xC4, ' ', 'l', 's'}));
    EXPECT_EQ(s->decode(b({0x80})), "€");
    // A host record with an unknown character set starts as UTF-8.
    EXPECT_EQ(make("big5")->enc, "utf-8");
}

}  // namespace
