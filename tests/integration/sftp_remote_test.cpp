// Listings, folders, tree deletion and text files against OpenSSH's sftp-server over pipes.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "sftp/remote.h"
#include "sftp/textfile.h"
#include "support/sftp_channel.h"

namespace qv::sftp {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The real GB18030 converter of glibc, standing in for the program's codec.
std::optional<std::string> iconvAll(const char* to, const char* from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size(), ol = out.size();
    char* op = out.data();
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == std::size_t(-1)) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
}

// The first function decodes GB18030 into UTF-8 and falls back to a fixed replacement string when
// decoding fails. The second encodes UTF-8 into GB18030 and leaves the optional empty when the
// text cannot be encoded.
const GbCodec kGb{
    [](std::string_view in) { return iconvAll("UTF-8", "GB18030", in).value_or("\xEF\xBF\xBD"); },
    [](std::string_view in) { return iconvAll("GB18030", "UTF-8", in); },
};

// Each test gets a fresh temporary folder with an sftp-server spawned in it. root is the canonical
// form of that folder because the paths the server reports are compared against at(), which builds
// on root.
class Remote : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::canonical(dir.path()).string();
        auto c = Client::start(test::SftpServerProcess::spawn(dir.path()));
        ASSERT_TRUE(c) << c.error();
        cli = *c;
    }
    std::string at(const std::string& rel) { return root + "/" + rel; }
    TempDir dir;
    std::string root;
    std::shared_ptr<Client> cli;
};

// Returns a pointer into l.entries, so it is valid only while l lives. Returns nullptr when no
// entry has that name.
const FileEntry* find(const DirList& l, const std::string& name) {
    for (const auto& e : l.entries)
        if (e.name == name) return &e;
    return nullptr;
}

// The listing holds seven entries: zdir, alink, b.txt, README, readme, suid and dangling. Only the
// first three positions are checked: folders come first, and a link counts as a folder when it
// points to one.
TEST_F(Remote, ListingResolvesLinksModesAndSorts) {
    std::filesystem::create_directory(at("zdir"));
    writeFile(at("b.txt"), "12345");
    writeFile(at("README"), "");
    writeFile(at("readme"), "");
    writeFile(at("suid"), "");
    ::chmod(at("suid").c_str(), 04755);
    ASSERT_EQ(::symlink("zdir", at("alink").c_str()), 0);
    // A link whose target does not exist is still listed as a link, not as a folder, and keeps its
    // raw target text.
    ASSERT_EQ(::symlink("/nowhere/at/all", at("dangling").c_str()), 0);

    // The server was started in dir, so an empty path names that folder and the reported path
    // equals root.
    auto l = listDir(*cli, "");  // the login directory
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->path, root);
    std::vector<std::string> names;
    for (auto& e : l->entries) names.push_back(e.name);
    // The count of seven shows that "." and ".." are left out of the listing.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "alink");  // a link to a folder sorts with the folders
    EXPECT_EQ(names[1], "zdir");
    EXPECT_EQ(names[2], "b.txt");

    auto* link = find(*l, "alink");
    EXPECT_TRUE(link->isLink);
    EXPECT_TRUE(link->isDir);
    EXPECT_EQ(link->mode.substr(0, 1), "L");
    EXPECT_EQ(link->target, "zdir");
    auto* dang = find(*l, "dangling");
    EXPECT_TRUE(dang->isLink);
    EXPECT_FALSE(dang->isDir);
    EXPECT_EQ(dang->target, "/nowhere/at/all");
    auto* s = find(*l, "suid");
    EXPECT_EQ(s->perm, "0755");
    EXPECT_EQ(s->mode, "urwxr-xr-x");
    EXPECT_EQ(find(*l, "b.txt")->size, 5);
    EXPECT_EQ(find(*l, "b.txt")->target, "");
    // README and readme both appear, so names are not folded by case.
    EXPECT_NE(find(*l, "README"), nullptr);
    EXPECT_NE(find(*l, "readme"), nullptr);
    EXPECT_GT(find(*l, "b.txt")->mtime, 0);
}

// An empty folder gives an empty entry list, not an error.
TEST_F(Remote, ListingEdgeCases) {
    std::filesystem::create_directory(at("empty"));
    auto e = listDir(*cli, at("empty"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->entries.empty());
    EXPECT_EQ(e->path, at("empty"));

    // The server resolves the relative path against the login folder, and the result comes back in
    // canonical form.
    auto rel = listDir(*cli, "empty/../empty");  // relative paths resolve on the server
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->path, at("empty"));

    auto missing = listDir(*cli, "/no/such/dir");
    ASSERT_FALSE(missing);
    // A missing folder gives the fixed not-found prefix followed by the requested path.
    EXPECT_EQ(missing.error(), "不存在：/no/such/dir");

    writeFile(at("file"), "x");
    auto notDir = listDir(*cli, at("file"));
    ASSERT_FALSE(notDir);
    // OpenSSH reports ENOTDIR as "no such file"; the sentence names the resolved path.
    EXPECT_EQ(notDir.error(), "不存在：" + at("file"));
}

// mkdirAll creates every missing level and succeeds again on a folder that already exists,
// including "/". It fails when the target is a regular file, or when a regular file sits where a
// parent folder should be.
TEST_F(Remote, MkdirAllMakesMissingParentsAndAcceptsAnExistingFolder) {
    std::filesystem::create_directory(at("a"));
    ASSERT_TRUE(mkdirAll(*cli, at("a/b/c")));
    EXPECT_TRUE(std::filesystem::is_directory(at("a/b/c")));
    EXPECT_TRUE(mkdirAll(*cli, at("a/b/c")));
    EXPECT_TRUE(mkdirAll(*cli, "/"));
    writeFile(at("f"), "");
    EXPECT_FALSE(mkdirAll(*cli, at("f")));
    EXPECT_FALSE(mkdirAll(*cli, at("f/sub")));
}

// t/sub/link-to-keep points at keep. After removeTree, keep/precious keeps its content, which
// shows the link was removed instead of being followed.
TEST_F(Remote, RemoveTreeDeletesContentButNeverFollowsLinks) {
    writeFile(at("keep/precious"), "do not touch");
    writeFile(at("t/a.txt"), "a");
    writeFile(at("t/sub/deeper/b.txt"), "b");
    std::filesystem::create_directory(at("t/emptysub"));
    ASSERT_EQ(::symlink(at("keep").c_str(), at("t/sub/link-to-keep").c_str()), 0);
    ASSERT_TRUE(removeTree(*cli, at("t")));
    EXPECT_FALSE(test::exists(at("t")));
    EXPECT_EQ(readFile(at("keep/precious")), "do not touch");
}

// 2 MiB is 2097152 bytes: that size is accepted and one byte more is refused. A NUL at index 7999
// lies inside the first 8000 bytes and makes the file binary. A NUL at index 8000 lies outside
// that window, so the file reads as UTF-8. The UTF-16 sample has NULs at indices 3 and 5.
TEST_F(Remote, TextFilesSizeLimitAndBinaryWindow) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* want;  // error text, or nullptr for success
    };
    std::string zeroAt7999(8000, 'a'), zeroAt8000(8001, 'a');
    zeroAt7999[7999] = '\0';
    zeroAt8000[8000] = '\0';
    const Case cases[] = {
        {"exactly 2 MiB", std::string(2097152, 'x'), nullptr},
        {"one byte over", std::string(2097153, 'x'), "文件超过 2MB，请下载后编辑"},
        {"zero at 7999", zeroAt7999, "这是二进制文件，不能在线编辑"},
        {"zero at 8000", zeroAt8000, nullptr},
        {"utf-16", std::string("\xFF\xFEh\0i\0", 6), "这是二进制文件，不能在线编辑"},
        {"empty", "", nullptr},
    };
    // Every case overwrites the same t.txt. SCOPED_TRACE labels each failure with its case name.
    // An ASSERT failure ends the whole test at the first case that fails.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        writeFile(at("t.txt"), tc.bytes);
        auto r = readText(*cli, at("t.txt"), kGb);
        if (tc.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), tc.want);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->encoding, "utf-8");
        EXPECT_EQ(r->size, int64_t(tc.bytes.size()));
        // EXPECT_TRUE on == is used so that a mismatch does not print multi-megabyte strings.
        EXPECT_TRUE(r->content == tc.bytes);
    }
    // A link is followed by the size test.
    writeFile(at("big"), std::string(2097153, 'x'));
    // big-link points at the 2097153-byte file, and the size limit is checked against the target
    // rather than the link.
    ASSERT_EQ(::symlink("big", at("big-link").c_str()), 0);
    auto l = readText(*cli, at("big-link"), kGb);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "文件超过 2MB，请下载后编辑");
    auto m = readText(*cli, at("missing"), kGb);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "不存在：" + at("missing"));
}

TEST_F(Remote, TextFilesInGbkAndUtf8) {
    // The test expects these four bytes to be detected as "gbk" and decoded to the two characters
    // below.
    writeFile(at("gbk.txt"), "\xC4\xE3\xBA\xC3");
    auto r = readText(*cli, at("gbk.txt"), kGb);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->encoding, "gbk");
    EXPECT_EQ(r->content, "你好");

    ASSERT_TRUE(writeText(*cli, at("out.txt"), "你好", "gbk", kGb));
    EXPECT_EQ(readFile(at("out.txt")), "\xC4\xE3\xBA\xC3");
    ASSERT_TRUE(writeText(*cli, at("out.txt"), "你好", "utf-8", kGb));
    EXPECT_EQ(readFile(at("out.txt")), "你好");
    // The encoding name is matched case-sensitively, so "GBK" falls through to UTF-8 and the bytes
    // are written as given.
    ASSERT_TRUE(writeText(*cli, at("out.txt"), "你好", "GBK", kGb));  // only "gbk" selects GB18030
    EXPECT_EQ(readFile(at("out.txt")), "你好");

    // A new empty file, and an existing 0600 file keeping its mode.
    ASSERT_TRUE(writeText(*cli, at("new.txt"), "", "utf-8", kGb));
    EXPECT_TRUE(test::exists(at("new.txt")));
    EXPECT_EQ(readFile(at("new.txt")), "");
    // The old content is longer than "new", so reading back exactly "new" shows the file was
    // truncated. The 0600 check shows its mode was kept.
    writeFile(at("secret"), "old content that is longer");
    ::chmod(at("secret").c_str(), 0600);
    ASSERT_TRUE(writeText(*cli, at("secret"), "new", "utf-8", kGb));
    struct stat st {};
    ::stat(at("secret").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(at("secret")), "new");

    // When the parent folder is missing, the error names the full target path.
    auto bad = writeText(*cli, at("nodir/x.txt"), "x", "utf-8", kGb);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "不存在：" + at("nodir/x.txt"));
}

}  // namespace
}  // namespace qv::sftp
