// Path cleaning, mode texts, error sentences, local names and sizes.
#include <gtest/gtest.h>

#include "sftp/remote.h"
#include "sftp/textfile.h"
#include "sftp/transfer.h"

namespace qv::sftp {
namespace {

// cleanPath drops "." segments, repeated and trailing slashes. In absolute paths ".." never climbs
// above root ("/../../etc" gives "/etc"). In relative paths an unmatched ".." is kept ("a/../.."
// gives ".."). An empty input gives ".".
TEST(SftpCleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},          {"/", "/"},          {"//home", "/home"},  {"/home/", "/home"},
        {"/tmp/../home", "/home"}, {"/..", "/"}, {"/../../etc", "/etc"}, {"/a/./b//c/", "/a/b/c"},
        {"tmp/x", "tmp/x"}, {"./a", "a"},        {"a/../..", ".."},    {"../a", "../a"},
        {".", "."},         {"/a/b/..", "/a"},
    };
    // Each failure message names the input that produced it.
    for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
    EXPECT_EQ(joinPath("/srv", "proj/a"), "/srv/proj/a");
    // The trailing slash is dropped before the last segment is removed; a bare relative name has
    // "." as its parent.
    EXPECT_EQ(parentPath("/var/log/app/"), "/var/log");
    EXPECT_EQ(parentPath("/app"), "/");
    EXPECT_EQ(parentPath("app"), ".");
}

// One type letter is written for directories, links, sockets, fifos and devices; setuid, setgid
// and sticky add u, g, t. A plain file with none of these shows "-". Then come the nine rwx
// letters, so 0107777 gives "ugt" plus "rwxrwxrwx", twelve characters in all.
TEST(SftpModeString, Table) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0040755, "drwxr-xr-x"}, {0100644, "-rw-r--r--"}, {0120777, "Lrwxrwxrwx"},
        {0041777, "dtrwxrwxrwx"}, {0104755, "urwxr-xr-x"}, {0020666, "Dcrw-rw-rw-"},
        {0060660, "Drw-rw----"}, {0010644, "prw-r--r--"}, {0140755, "Srwxr-xr-x"},
        {0102755, "grwxr-xr-x"}, {0000000, "----------"}, {0107777, "ugtrwxrwxrwx"},
    };
    for (auto [mode, want] : cases) EXPECT_EQ(modeString(mode), want) << std::oct << mode;
    // Only the nine permission bits are kept, as four octal digits: setuid in 0104755 is dropped,
    // giving "0755".
    EXPECT_EQ(permString(0104755), "0755");
    EXPECT_EQ(permString(0100644), "0644");
    EXPECT_EQ(permString(0), "0000");
}

// Only an exact match counts: children such as "/etc/nginx" and look-alikes such as "/homes" are
// not protected, so callers must clean a path first, as on the last line.
TEST(SftpProtectedDirs, ExactMembersOfTheCleanedPathOnly) {
    for (const char* p : {"/", "/home", "/etc", "/www/wwwroot", "/var/log", "/mnt", "/usr/local", "/lib64"})
        EXPECT_TRUE(isProtectedDir(p)) << p;
    for (const char* p : {"/var/www", "/home/dev", "/homes", "/etc/nginx", "/www/x", ""})
        EXPECT_FALSE(isProtectedDir(p)) << p;
    EXPECT_TRUE(isProtectedDir(cleanPath("/tmp/../home")));
}

// The lower-case phrases are checked in order, permission first. An unmatched message keeps the
// path, then a colon, then the server text as given.
TEST(SftpErr, ClassifiesByTextInOrder) {
    EXPECT_EQ(sftpErr("permission denied", "/a").text, "没有权限：/a");
    EXPECT_EQ(sftpErr("file does not exist", "/a").text, "不存在：/a");
    EXPECT_EQ(sftpErr("open: no such file", "/a").text, "不存在：/a");
    // Case matters: the server's own "No such file" is not our classification.
    EXPECT_EQ(sftpErr("No such file", "/a").text, "/a：No such file");
    EXPECT_EQ(sftpErr("permission denied, not exist", "/a").text, "没有权限：/a");
    EXPECT_EQ(sftpErr("failure", "/a").text, "/a：failure");
}

// Folders come first, then files, each group ordered by the lower-cased UTF-8 name compared byte
// by byte.
TEST(SftpSort, FoldersFirstThenLowerCasedNames) {
    std::vector<FileEntry> es;
    for (auto [n, d] : std::vector<std::pair<const char*, bool>>{
             {"b.txt", false}, {"Zeta", true}, {"README", false}, {"alpha", true}, {"Édition", false},
             {"apple", false}, {"readme", false}}) {
        FileEntry e;
        e.name = n;
        e.isDir = d;
        es.push_back(e);
    }
    sortEntries(es);
    std::vector<std::string> names;
    for (auto& e : es) names.push_back(e.name);
    // ASSERT stops the test before the indexes below could run past the end.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "alpha");
    EXPECT_EQ(names[1], "Zeta");
    EXPECT_EQ(names[2], "apple");
    EXPECT_EQ(names[3], "b.txt");
    // README and readme in either order, then É (0xC3 0xA9) after every ASCII name.
    EXPECT_EQ(lowerUtf8(names[4]), "readme");
    EXPECT_EQ(lowerUtf8(names[5]), "readme");
    EXPECT_EQ(names[6], "Édition");
    // Latin and Greek capitals are lowered, with every Σ becoming σ. ß stays as is.
    EXPECT_EQ(lowerUtf8("ÄÖÜ ΣΑΣ Straße"), "äöü σασ straße");
    // A byte that is not valid UTF-8 passes through unchanged.
    EXPECT_EQ(lowerUtf8("A\xff"), "a\xff");
}

// The eight characters <>:"\|?* each become '_'. Trailing dots and spaces are trimmed ("report. "
// gives "report"), and a result that is empty or all dots becomes "_". Leading spaces, "CON" and
// control bytes pass unchanged.
TEST(SftpSafeLocalName, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"a:b?.txt", "a_b_.txt"}, {"report. ", "report"}, {"...", "_"}, {"..", "_"}, {".", "_"},
        {"", "_"},                {"<>:\"\\|?*", "________"}, {" lead", " lead"}, {"CON", "CON"},
        {"a.b", "a.b"},           {"x\x01y", "x\x01y"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(safeLocalName(in), want) << in;
}

TEST(SftpHumanSize, Table) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1536, "1.5KB"}, {1048576, "1.0MB"},
        {1073741824, "1.0GB"}, {1099511627776, "1.0TB"}, {5ll << 40, "5.0TB"}, {1048575, "1024.0KB"},
    };
    for (auto [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

// Overlong forms, surrogates, code points above U+10FFFF, cut-short sequences and lone
// continuation bytes are rejected. A BOM and four-byte characters are accepted.
TEST(SftpValidUtf8, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"", true}, {"plain", true}, {"你好", true}, {"\xEF\xBB\xBF" "bom", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC4\xE3\xBA\xC3", false},          // GBK 你好
        {"\xC0\x80", false},                  // overlong NUL
        {"\xE0\x80\xAF", false},              // overlong '/'
        {"\xED\xA0\x80", false},              // surrogate
        {"\xF4\x90\x80\x80", false},          // above U+10FFFF
        {"\xE4\xBD", false},                  // cut short
        {"\x80", false},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(validUtf8(s), want) << s;
}

}  // namespace
}  // namespace qv::sftp
