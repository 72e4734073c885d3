// What the window hands to the page's script engine, and what it makes of a drop's URI list.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/gtk/script_text.h"

namespace qv::gtk {
namespace {

TEST(EmbedJson, EscapesOnlyWhatCanEndOrBreakAScript) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {R"({"a":"plain"})", R"({"a":"plain"})"},
        {"{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}", R"({"a":"x\u2028y\u2029z"})"},
        {R"({"a":"</script><script>"})", R"({"a":"<\/script><script>"})"},
        {R"({"a":"<<//"})", R"({"a":"<<\//"})"},
        // other characters of the same UTF-8 lead bytes stay as they are
        {"{\"a\":\"\xE2\x80\x94\xE2\x82\xAC\"}", "{\"a\":\"\xE2\x80\x94\xE2\x82\xAC\"}"},
        // a truncated sequence at the very end is left alone, not read past
        {"\xE2\x80", "\xE2\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(embedJson(c.in), c.want) << c.in;
}

TEST(EmbedJson, KeepsTheValueTheSameForAJsonReader) {
    json v = {{"id", 7}, {"result", "a\u2028b\u2029c</script>\"\\"}};
    auto text = v.dump();
    EXPECT_EQ(json::parse(embedJson(text)), v);
}

TEST(ReceiveScript, DeliversEachMessageInOrderAndSurvivesAThrowingHandler) {
    auto s = receiveScript({R"({"id":1})", R"({"event":"x","payload":"</script>"})"});
    auto first = s.find(R"(b.receive({"id":1}))");
    auto second = s.find(R"(b.receive({"event":"x","payload":"<\/script>"}))");
    ASSERT_NE(first, std::string::npos) << s;
    ASSERT_NE(second, std::string::npos) << s;
    EXPECT_LT(first, second);
    // each call has its own try, so a throw in the first does not skip the second
    size_t tries = 0;
    for (auto at = s.find("try{b.receive("); at != std::string::npos; at = s.find("try{b.receive(", at + 1)) ++tries;
    EXPECT_EQ(tries, 2u) << s;
}

TEST(LocalPathsFromUris, KeepsLocalFilesInOrderAndDecodesThem) {
    std::vector<std::string> uris = {
        "file:///home/u/a%20file.txt",
        "# a comment line of text/uri-list",
        "https://example.com/page",
        "file:///home/u/%E4%B8%AD%E6%96%87%23.bin",
        "file://localhost/etc/hosts",
        "file://otherhost/share/x",  // a file on another machine is not a local path
        "",
        "not a uri",
    };
    EXPECT_EQ(localPathsFromUris(uris),
              (std::vector<std::string>{"/home/u/a file.txt", "/home/u/中文#.bin", "/etc/hosts"}));
}

TEST(ToPagePixels, DividesByZoomAndRejectsNonsense) {
    struct Case {
        double px, zoom;
        int want;
    } cases[] = {
        {300, 1.0, 300}, {300, 1.5, 200}, {301, 2.0, 150}, {0, 1.25, 0}, {99, 0.5, 198},
        {120, 0.0, 120}, {120, -2.0, 120}, {120, std::numeric_limits<double>::quiet_NaN(), 120},
    };
    for (const auto& c : cases) EXPECT_EQ(toPagePixels(c.px, c.zoom), c.want) << c.px << " / " << c.zoom;
}

}  // namespace
}  // namespace qv::gtk
