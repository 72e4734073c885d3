// The SFTP client against OpenSSH's real sftp-server, spawned over pipes (no SSH in between).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "sftp/client.h"
#include "sftp/remote.h"
#include "support/sftp_channel.h"

namespace qv::sftp {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

struct MemSink : Sink {
    std::string data;
    // Appends every byte it is given and never reports an error.
    Result<void> write(const uint8_t* b, std::size_t n) override {
        data.append(reinterpret_cast<const char*>(b), n);
        return {};
    }
};

struct MemSource : Source {
    std::string data;
    std::size_t pos = 0, maxRead = SIZE_MAX;
    explicit MemSource(std::string d) : data(std::move(d)) {}
    Result<std::size_t> read(uint8_t* b, std::size_t n) override {
        // maxRead caps each read. For example, 25000 bytes with maxRead 10000 are read as 10000,
        // 10000, 5000 and then 0, and 0 marks the end.
        std::size_t k = std::min({n, data.size() - pos, maxRead});
        std::copy_n(data.data() + pos, k, b);
        pos += k;
        return k;
    }
};

std::string randomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    // The same seed always yields the same bytes, so a failing size can be reproduced.
    for (auto& c : s) c = char(g());
    return s;
}

class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The server process is rooted at the temp folder and talks over pipes. Client::start runs
        // the version exchange, and any failure stops the test at the assertion.
        auto ch = test::SftpServerProcess::spawn(dir.path());
        auto c = Client::start(std::move(ch));
        ASSERT_TRUE(c) << c.error();
        cli = *c;
    }
    TempDir dir;
    std::shared_ptr<Client> cli;
};

TEST_F(RealServer, NegotiatesVersionAndUsesTheServersLimits) {
    EXPECT_TRUE(cli->hasExtension("posix-rename@openssh.com"));
    EXPECT_TRUE(cli->hasExtension("limits@openssh.com"));
    // OpenSSH's sftp-server allows 256 KiB - 1 KiB per read and write.
    EXPECT_EQ(cli->readChunk(), 261120u);
    // The same limit applies to both directions: 262144 − 1024 = 261120 bytes.
    EXPECT_EQ(cli->writeChunk(), 261120u);
}

TEST_F(RealServer, RealpathStatLstatReadlink) {
    writeFile(dir / "f.txt", "hello");
    ASSERT_EQ(::symlink("f.txt", (dir / "ln").c_str()), 0);
    auto home = cli->realpath(".");
    ASSERT_TRUE(home) << home.error();
    // canonical resolves any symlinks in the temp path, since the server reports the resolved
    // folder.
    EXPECT_EQ(*home, std::filesystem::canonical(dir.path()).string());

    // stat follows the link to the 5-byte file, lstat reports the link itself, and readlink
    // returns the target exactly as it was written, relative.
    auto st = cli->stat(*home + "/ln");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->isRegular());
    EXPECT_EQ(st->size, 5u);
    auto lst = cli->lstat(*home + "/ln");
    ASSERT_TRUE(lst);
    EXPECT_TRUE(lst->isLink());
    auto t = cli->readlink(*home + "/ln");
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "f.txt");
}

TEST_F(RealServer, StatusCodesCarryTheTextsTheCallersLookFor) {
    auto missing = cli->stat(dir / "nope");
    ASSERT_FALSE(missing);
    // The check is on the substring "not exist", the text that callers search for.
    EXPECT_NE(missing.error().find("not exist"), std::string::npos) << missing.error();

    // A non-empty folder cannot be removed: the server's own message comes through.
    writeFile(dir / "full/x", "x");
    auto r = cli->rmdir(dir / "full");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST_F(RealServer, ReadDirLeavesOutDotEntriesAndGivesAttributes) {
    writeFile(dir / "a.txt", "abc");
    std::filesystem::create_directory(dir / "sub");
    auto ents = cli->readDir(dir.path());
    ASSERT_TRUE(ents) << ents.error();
    std::map<std::string, Attrs> got;
    for (auto& e : *ents) got[e.name] = e.attrs;
    // Two entries means "." and ".." were left out of the listing.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["a.txt"].size, 3u);
    EXPECT_TRUE(got["sub"].isDir());

    std::filesystem::create_directory(dir / "empty");
    auto none = cli->readDir(dir / "empty");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(RealServer, ListsLargeDirectoriesAcrossManyReaddirReplies) {
    // 1000 names need several READDIR replies, and they must be joined into one list.
    for (int i = 0; i < 1000; ++i) writeFile(dir / ("many/f" + std::to_string(i)), "");
    auto ents = cli->readDir(dir / "many");
    ASSERT_TRUE(ents);
    EXPECT_EQ(ents->size(), 1000u);
}

TEST_F(RealServer, MkdirRemoveRenameSetPerm) {
    ASSERT_TRUE(cli->mkdir(dir / "d"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "d"));
    writeFile(dir / "a", "1");
    writeFile(dir / "b", "2");
    // POSIX rename replaces; the standard one refuses an existing target.
    EXPECT_FALSE(cli->rename(dir / "a", dir / "b"));
    ASSERT_TRUE(cli->posixRename(dir / "a", dir / "b"));
    EXPECT_EQ(readFile(dir / "b"), "1");
    ASSERT_TRUE(cli->rename(dir / "b", dir / "d/c"));
    EXPECT_EQ(readFile(dir / "d/c"), "1");
    ASSERT_TRUE(cli->setPerm(dir / "d/c", 04751));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "d/c").c_str(), &st), 0);
    // The mask 07777 keeps the setuid bit, so the full 04751 must survive, not only 0751.
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    ASSERT_TRUE(cli->remove(dir / "d/c"));
    ASSERT_TRUE(cli->rmdir(dir / "d"));
    EXPECT_FALSE(test::exists(dir / "d"));
}

TEST_F(RealServer, WholeFileCopiesBothWays) {
    // Sizes around the chunk edges: empty, one byte, exact chunks, one past, several chunks.
    const std::size_t chunk = cli->readChunk();
    // With a chunk of 261120, the sizes are 0, 1, 261119, 261120, 261121, 1305677 (5 × 261120 +
    // 77) and 9437184.
    for (std::size_t size : {std::size_t(0), std::size_t(1), chunk - 1, chunk, chunk + 1, 5 * chunk + 77,
                             std::size_t(9 << 20)}) {
        SCOPED_TRACE(size);
        // Seeding with the size gives each size its own content.
        std::string content = randomBytes(size, unsigned(size));
        MemSource src(content);
        src.maxRead = 10000;  // a source that gives less than asked must not change the result
        auto h = cli->open(dir / "up.bin", OPEN_WRITE | OPEN_CREAT | OPEN_TRUNC);
        ASSERT_TRUE(h) << h.error();
        auto up = cli->uploadThenClose(*h, src);
        ASSERT_TRUE(up) << up.error();
        EXPECT_EQ(*up, size);
        ASSERT_EQ(readFile(dir / "up.bin"), content);

        // The size hint only shapes the requests: too small, exact and too large all copy the
        // whole file.
        for (uint64_t hint : {uint64_t(0), uint64_t(size), uint64_t(size) * 2 + 100}) {
            auto rh = cli->open(dir / "up.bin", OPEN_READ);
            ASSERT_TRUE(rh);
            MemSink sink;
            auto down = cli->download(*rh, sink, hint);
            // The handle is closed before the result is checked, so it is released even when the
            // download failed.
            cli->closeHandleNoWait(*rh);
            ASSERT_TRUE(down) << down.error();
            EXPECT_EQ(*down, size);
            EXPECT_TRUE(sink.data == content) << "hint " << hint;
        }
    }
}

TEST(SftpAsUnprivilegedUser, RefusalsSayPermissionDenied) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    writeFile(dir / "ro", "x");
    ::chmod((dir / "ro").c_str(), 0444);
    ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0700), 0);
    auto c = Client::start(test::SftpServerProcess::spawn(dir.path(), true));
    ASSERT_TRUE(c) << c.error();
    // ro is mode 0444 and locked is 0700. The denials below depend on the server process honouring
    // these modes.
    auto h = (*c)->open(dir / "ro", OPEN_WRITE | OPEN_TRUNC);
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().find("permission denied"), std::string::npos) << h.error();
    auto l = (*c)->readDir(dir / "locked");
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().find("permission denied"), std::string::npos) << l.error();
    EXPECT_FALSE((*c)->remove(dir / "ro"));
}

TEST_F(RealServer, ManyThreadsShareOneClient) {
    std::string big = randomBytes(3 << 20);
    writeFile(dir / "big", big);
    for (int i = 0; i < 20; ++i) writeFile(dir / ("ls/f" + std::to_string(i)), "x");
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    // Four threads each download the 3 MiB file three times. Four others each list the folder and
    // stat the file 30 times. All of them share one client, and every failure is counted
    // atomically.
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                auto h = cli->open(dir / "big", OPEN_READ);
                if (!h) { ++failures; continue; }
                MemSink s;
                auto r = cli->download(*h, s, big.size());
                cli->closeHandleNoWait(*h);
                if (!r || s.data != big) ++failures;
            }
        });
        ts.emplace_back([&] {
            for (int k = 0; k < 30; ++k) {
                auto l = cli->readDir(dir / "ls");
                if (!l || l->size() != 20) ++failures;
                if (!cli->stat(dir / "big")) ++failures;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(RealServer, CloseFailsWaitingAndLaterRequests) {
    writeFile(dir / "f", "x");
    cli->close();
    // After close, a new request must fail with the client's closed-channel text instead of
    // waiting.
    auto r = cli->stat(dir / "f");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("关闭"), std::string::npos) << r.error();
    cli->close();  // idempotent
}

TEST_F(RealServer, ServerProcessDyingFailsTheChannel) {
    // The server's end going away (the SSH channel closed under us) must not hang anyone.
    auto ch = test::SftpServerProcess::spawn(dir.path());
    pid_t pid = ch->pid();
    auto c = Client::start(std::move(ch));
    ASSERT_TRUE(c);
    ::kill(pid, SIGKILL);
    auto r = (*c)->stat(".");
    // Requests sent before the kill is noticed may still succeed. Up to 101 attempts are made, and
    // a failure must come within them rather than a hang.
    for (int i = 0; i < 100 && r; ++i) r = (*c)->stat(".");
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qv::sftp
