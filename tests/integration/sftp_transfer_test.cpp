// Transfers: plans, runs, progress counters, cancellation, part files, and what a hostile server
// can and cannot make a download do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "sftp/remote.h"
#include "sftp/transfer.h"
#include "support/sftp_channel.h"
#include "support/sftp_fake_server.h"

namespace qv::sftp {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;
namespace fs = std::filesystem;

// One call of the log callback: its action, its detail text and whether it succeeded.
struct Logged {
    std::string action, detail;
    bool ok;
};

// The callback returned by fn captures this, so a Recorder must outlive any transfer given that
// callback. mu serialises appends to recs from whatever thread makes the call.
struct Recorder {
    std::mutex mu;
    std::vector<Logged> recs;
    LogFn fn() {
        return [this](const std::string& a, const std::string& d, bool ok) {
            std::lock_guard lk(mu);
            recs.push_back({a, d, ok});
        };
    }
};

// Collects every path under dir whose text contains kPartSuffix anywhere. Tests use it to show
// that no part file was left behind.
std::vector<std::string> partFilesUnder(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().string().find(kPartSuffix) != std::string::npos) out.push_back(e.path().string());
    return out;
}

// remote is served by a real sftp-server process, and local is the download target or upload
// source.
class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        remoteRoot = fs::canonical(remote.path()).string();
        auto c = Client::start(test::SftpServerProcess::spawn(remote.path()));
        ASSERT_TRUE(c) << c.error();
        cli = *c;
    }
    TempDir remote, local;
    std::string remoteRoot;
    std::shared_ptr<Client> cli;
    Recorder log;
};

// The two links are skipped, which leaves three files: a.txt, b.bin and single.txt. Their total is
// 300008 bytes.
TEST_F(Transfers, UploadMirrorsAFolderTreeAndSkipsLinks) {
    writeFile(local / "work/proj/a.txt", "alpha");
    writeFile(local / "work/proj/sub/b.bin", std::string(300000, 'b'));
    fs::create_directories(local / "work/proj/emptydir");
    ASSERT_EQ(::symlink("/etc", (local / "work/proj/link-to-etc").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (local / "work/proj/link-to-file").c_str()), 0);
    writeFile(local / "single.txt", "one");

    // The folder proj is recreated under srv with its own name, and the single file goes directly
    // into srv. The plan items also list the folders, each one before its contents, in name order.
    auto plan = planUpload({local / "work/proj", local / "single.txt"}, remoteRoot + "/srv");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->files, 3);
    EXPECT_EQ(plan->total, 5 + 300000 + 3);
    std::vector<std::string> remotes;
    // Strips remoteRoot so the expected remote paths can be written as relative paths.
    for (auto& it : plan->items) remotes.push_back(it.remote.substr(remoteRoot.size()));
    const std::vector<std::string> want = {"/srv/proj",          "/srv/proj/a.txt", "/srv/proj/emptydir",
                                           "/srv/proj/sub",      "/srv/proj/sub/b.bin", "/srv/single.txt"};
    EXPECT_EQ(remotes, want);

    XferState x("x1", "s1", "upload");
    auto r = runUpload(x, *cli, *plan, remoteRoot + "/srv", log.fn());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(readFile(remote / "srv/proj/a.txt"), "alpha");
    EXPECT_EQ(readFile(remote / "srv/proj/sub/b.bin"), std::string(300000, 'b'));
    EXPECT_TRUE(fs::is_directory(remote / "srv/proj/emptydir"));
    EXPECT_FALSE(test::exists(remote / "srv/proj/link-to-etc"));
    EXPECT_FALSE(test::exists(remote / "srv/proj/link-to-file"));
    // After a complete run, done equals total, three files are counted, and cur() names the last
    // file that was transferred.
    EXPECT_EQ(x.done, x.total);
    EXPECT_EQ(x.filesDone, 3);
    EXPECT_EQ(x.cur(), remoteRoot + "/srv/single.txt");
    ASSERT_EQ(log.recs.size(), 1u);
    EXPECT_EQ(log.recs[0].action, "上传");
    // Exactly one summary record is written for the whole run. 300008 bytes / 1024 is about
    // 292.97, which is shown with one decimal as 293.0KB.
    EXPECT_EQ(log.recs[0].detail, "3 个文件 293.0KB → " + remoteRoot + "/srv");
    EXPECT_TRUE(log.recs[0].ok);

    // On success, the payload carries the current file and the file count, and has no "err" key.
    auto json = x.payload();
    EXPECT_EQ(json["file"], remoteRoot + "/srv/single.txt");
    EXPECT_EQ(json["files"], 3);
    EXPECT_FALSE(json.contains("err"));
}

// Overwriting a remote file keeps its existing mode, here 0751, instead of applying a default
// mode.
TEST_F(Transfers, UploadKeepsTheModeOfAnExistingRemoteFile) {
    writeFile(remote / "t/f.sh", "old");
    ::chmod((remote / "t/f.sh").c_str(), 0751);
    writeFile(local / "f.sh", "new");
    auto plan = planUpload({local / "f.sh"}, remoteRoot + "/t");
    ASSERT_TRUE(plan);
    XferState x("x", "s", "upload");
    ASSERT_TRUE(runUpload(x, *cli, *plan, remoteRoot + "/t", log.fn()));
    struct stat st {};
    ::stat((remote / "t/f.sh").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_EQ(readFile(remote / "t/f.sh"), "new");
}

// A missing local source makes the upload plan fail with an error that names the path. A missing
// remote source gives the not-found sentence. An empty source list is not an error and gives an
// empty plan.
TEST_F(Transfers, PlanningFailsOnWhatCannotBeExamined) {
    auto a = planUpload({local / "missing"}, "/x");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find(local / "missing"), std::string::npos) << a.error();
    auto b = planDownload(*cli, {remoteRoot + "/missing"}, local.path());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "不存在：" + remoteRoot + "/missing");
    auto empty = planDownload(*cli, {}, local.path());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
}

// ':' and '?' become '_', the trailing ". " is dropped so the name becomes "report", and a folder
// named "..." becomes "_". The link is skipped, which leaves five files.
TEST_F(Transfers, DownloadMapsRemoteNamesToSafeLocalNames) {
    writeFile(remote / "var/log/app/a:b?.txt", "1");
    writeFile(remote / "var/log/app/report. ", "2");
    writeFile(remote / "var/log/app/.../inner.txt", "3");
    writeFile(remote / "var/log/app/sub/deep.txt", "4");
    ASSERT_EQ(::symlink("/etc", (remote / "var/log/app/etc-link").c_str()), 0);
    writeFile(remote / "one.txt", "5");

    // The trailing slash on the app source still recreates a local folder named app under logs.
    auto plan = planDownload(*cli, {remoteRoot + "/var/log/app/", remoteRoot + "/one.txt"}, local / "logs");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->files, 5);
    XferState x("x", "s", "download");
    auto r = runDownload(x, *cli, *plan, local / "logs", log.fn());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(readFile(local / "logs/app/a_b_.txt"), "1");
    EXPECT_EQ(readFile(local / "logs/app/report"), "2");
    EXPECT_EQ(readFile(local / "logs/app/_/inner.txt"), "3");
    EXPECT_EQ(readFile(local / "logs/app/sub/deep.txt"), "4");
    EXPECT_EQ(readFile(local / "logs/one.txt"), "5");
    EXPECT_FALSE(test::exists(local / "logs/app/etc-link"));
    EXPECT_TRUE(partFilesUnder(local.path()).empty());
    ASSERT_EQ(log.recs.size(), 1u);
    // Five one-byte files make 5 bytes in total, which is shown as "5B".
    EXPECT_EQ(log.recs[0].detail, "5 个文件 5B → " + local / "logs");
    struct stat st {};
    ::stat((local / "logs/app/sub").c_str(), &st);
    // The mask 0022 checks that the new folder has no group or other write bit.
    EXPECT_EQ(st.st_mode & 0022, 0u);  // made with 0755 (less the umask), not 0777
}

// A 3 MiB file replaces the old local content, and the stale part file is gone afterwards.
// downloadOne gets the remote path, the local target, the chosen folder and the expected size.
// done counts every byte.
TEST_F(Transfers, DownloadReplacesAnExistingFileOnlyWhenComplete) {
    std::string big(3 << 20, 'n');
    writeFile(remote / "f.bin", big);
    writeFile(local / "f.bin", "old");
    writeFile(local / ("f.bin" + std::string(kPartSuffix)), "stale part");
    XferState x("x", "s", "download");
    ASSERT_TRUE(downloadOne(x, *cli, remoteRoot + "/f.bin", local / "f.bin", local.path(), int64_t(big.size())));
    EXPECT_TRUE(readFile(local / "f.bin") == big);
    EXPECT_TRUE(partFilesUnder(local.path()).empty());
    EXPECT_EQ(x.done, int64_t(big.size()));
}

// When cancellation is set before the first item, the run fails with the cancelled text, writes no
// record and creates no local file.
TEST_F(Transfers, CancelBeforeAnItemEndsWithoutARecord) {
    writeFile(remote / "a", "a");
    auto plan = planDownload(*cli, {remoteRoot + "/a"}, local.path());
    ASSERT_TRUE(plan);
    XferState x("x", "s", "download");
    x.cancelled = true;
    auto r = runDownload(x, *cli, *plan, local.path(), log.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消");
    EXPECT_TRUE(log.recs.empty());
    EXPECT_FALSE(test::exists(local / "a"));
}

// The 64 MiB file keeps the download running while the closer thread waits for the first counted
// bytes and then closes the channel. The error starts with the remote path and ": ". The old file
// stays, no part file is left, and one failed record is written whose detail is the path, " 失败: "
// and the error.
TEST_F(Transfers, ClosingTheChannelUnderADownloadLeavesTheOldFile) {
    writeFile(remote / "big", std::string(64 << 20, 'z'));
    writeFile(local / "big", "old");
    auto plan = planDownload(*cli, {remoteRoot + "/big"}, local.path());
    ASSERT_TRUE(plan);
    XferState x("x", "s", "download");
    std::thread closer([&] {
        while (x.done == 0) std::this_thread::sleep_for(1ms);
        cli->close();
    });
    auto r = runDownload(x, *cli, *plan, local.path(), log.fn());
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(remoteRoot + "/big: ", 0), 0u) << r.error();
    EXPECT_EQ(readFile(local / "big"), "old");
    EXPECT_TRUE(partFilesUnder(local.path()).empty());
    ASSERT_EQ(log.recs.size(), 1u);
    EXPECT_FALSE(log.recs[0].ok);
    EXPECT_EQ(log.recs[0].detail, remoteRoot + "/big 失败: " + r.error());
}

// --- a scripted server for what a real one never does ---------------------------------------

// A small in-memory tree served over the fake server. Directories list their children in the
// order given; a file may stall or fail after some bytes.
struct FakeTree {
    // dir marks a folder, content is a file's bytes, and children are the names READDIR returns in
    // order. perm 0 means the default chosen by permOf.
    struct Node {
        bool dir = false;
        std::string content;
        std::vector<std::string> children = {};
        uint32_t perm = 0;
    };
    std::map<std::string, Node> nodes;
    // serve compares both limits against each READ offset. SIZE_MAX means no limit.
    std::atomic<std::size_t> failAfter{SIZE_MAX};   // READs past this offset fail
    std::atomic<std::size_t> stallAfter{SIZE_MAX};  // READs past this offset get no answer
    std::map<std::string, int> listed;              // READDIR rounds per handle
    // Handles are named h0, h1, and so on from the map's size. No entry is ever erased, so every
    // handle stays unique.
    std::map<std::string, std::string> handles;     // handle -> path (handles stay short)
    std::string newHandle(const std::string& path) {
        std::string h = "h" + std::to_string(handles.size());
        handles[h] = path;
        return h;
    }

    // Reads a big-endian 32-bit value at byte offset at.
    static uint32_t be32(const std::string& s, std::size_t at) {
        return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
               uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
    }
    // With perm left at 0, a folder reports 040755 and a file reports 0100644.
    uint32_t permOf(const Node& n) const { return n.perm ? n.perm : n.dir ? 040755 : 0100644; }

    // Dispatches on the SFTP request type. p is the first string argument, which is a path for
    // STAT, LSTAT, OPENDIR and OPEN, and a handle for READDIR and READ. Status codes follow SFTP:
    // 0 OK, 1 EOF, 2 no such file, 4 failure.
    void serve(test::FakeSftpServer& s, const test::FakeRequest& r) {
        std::string p = r.str0();
        switch (r.type) {
            // The tree holds no links, so STAT and LSTAT give the same answer.
            case 7:   // LSTAT
            case 17:  // STAT
            {
                auto it = nodes.find(p);
                if (it == nodes.end()) return s.status(r.id, 2);
                // The size is the content length, which is 0 for a folder.
                return s.attrs(r.id, permOf(it->second), it->second.content.size());
            }
            case 11:  // OPENDIR
            {
                if (!nodes.count(p)) return s.status(r.id, 2);
                std::string h = newHandle(p);
                listed[h] = 0;
                return s.handle(r.id, h);
            }
            case 12: {  // READDIR
                // The first READDIR on a handle returns every child in one NAME packet (type 104).
                // Each later call returns EOF.
                if (listed[p]++ > 0) return s.status(r.id, 1);
                std::string dirPath = handles[p];
                const Node& d = nodes[dirPath];
                test::Pkt pk(104);
                pk.u32(r.id).u32(uint32_t(d.children.size()));
                for (const auto& c : d.children) {
                    // Children of "/" are joined without a doubled slash.
                    std::string full = dirPath == "/" ? "/" + c : dirPath + "/" + c;
                    auto it = nodes.find(full);
                    // A listed child that has no node of its own is reported as an empty regular
                    // file.
                    uint32_t perm = it == nodes.end() ? 0100644 : permOf(it->second);
                    std::size_t size = it == nodes.end() ? 0 : it->second.content.size();
                    pk.str(c).str("").attrs(perm, size);
                }
                return s.send(pk.wire());
            }
            case 3:  // OPEN
                if (!nodes.count(p)) return s.status(r.id, 2);
                return s.handle(r.id, newHandle(p));
            case 5: {  // READ: handle, u64 offset, u32 len
                // READ arguments are a 4-byte length and the handle, then a 64-bit offset read as
                // two 32-bit halves, then a 32-bit length. For handle "h1", the offset starts at
                // byte 6 and the length at byte 14.
                std::size_t at = 4 + p.size();
                uint64_t off = uint64_t(be32(r.args, at)) << 32 | be32(r.args, at + 4);
                uint32_t len = be32(r.args, at + 8);
                const std::string& c = nodes[handles[p]].content;
                // Past stallAfter no reply is sent at all, so the client can only stop by itself.
                // This check comes before failAfter.
                if (off >= stallAfter) return;
                if (off >= failAfter) return s.status(r.id, 4, "disk on fire");
                if (off >= c.size()) return s.status(r.id, 1);
                // substr clamps the last chunk to the bytes that remain.
                return s.data(r.id, c.substr(off, len));
            }
            // Every other request, CLOSE for example, gets a plain OK status.
            default:
                return s.status(r.id, 0);
        }
    }
};

// Requests reach tree.serve through a lambda that captures this. tree is declared before server,
// so it is destroyed after the server that calls into it.
class HostileTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<test::FakeSftpServer>(
            [this](test::FakeSftpServer& s, const test::FakeRequest& r) { tree.serve(s, r); });
        auto c = Client::start(server->channel());
        ASSERT_TRUE(c) << c.error();
        cli = *c;
    }
    FakeTree tree;
    std::unique_ptr<test::FakeSftpServer> server;
    std::shared_ptr<Client> cli;
    TempDir local, outside;
    Recorder log;
};

// Names such as "..", ".", "", "/" and ones with slashes must not lead out of local.path(). Only
// two files remain: ok.txt, and x inside "...", which is renamed "_". outside must stay untouched.
TEST_F(HostileTransfers, ListedNamesNeverLeadOutsideTheChosenFolder) {
    tree.nodes["/d"] = {true, "", {"..", ".", "", "/", "../../escape", "a/../../b", "ok.txt", "..."}};
    tree.nodes["/d/ok.txt"] = {false, "fine"};
    tree.nodes["/d/..."] = {true, "", {"x"}};
    tree.nodes["/d/.../x"] = {false, "x"};
    auto plan = planDownload(*cli, {"/d"}, local.path());
    ASSERT_TRUE(plan) << plan.error();
    for (auto& it : plan->items) {
        EXPECT_EQ(it.local.rfind(local.path() + "/", 0), 0u) << it.local;
        EXPECT_EQ(it.local.find("/../"), std::string::npos) << it.local;
    }
    EXPECT_EQ(plan->files, 2);
    XferState x("x", "s", "download");
    ASSERT_TRUE(runDownload(x, *cli, *plan, local.path(), log.fn()));
    EXPECT_EQ(readFile(local / "d/ok.txt"), "fine");
    EXPECT_EQ(readFile(local / "d/_/x"), "x");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(HostileTransfers, AFolderThatContainsItselfForEverFailsThePlan) {
    // Every folder lists a folder "a" below it: a tree without end.
    tree.nodes["/loop"] = {true, "", {"a"}};
    // 301 folders, each listing an "a" below it. The plan must stop with the too-deep error rather
    // than walk every level.
    std::string p = "/loop";
    for (int i = 0; i < 300; ++i) {
        p += "/a";
        tree.nodes[p] = {true, "", {"a"}};
    }
    auto plan = planDownload(*cli, {"/loop"}, local.path());
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().find("层级过深"), std::string::npos) << plan.error();
}

TEST_F(HostileTransfers, ALinkPlantedInTheChosenFolderIsNotFollowed) {
    tree.nodes["/sub"] = {true, "", {"f"}};
    tree.nodes["/sub/f"] = {false, "payload"};
    // The local folder sub is a link to outside, so the download must refuse to write through it
    // and leave outside empty.
    ASSERT_EQ(::symlink(outside.path().c_str(), (local / "sub").c_str()), 0);
    auto plan = planDownload(*cli, {"/sub"}, local.path());
    ASSERT_TRUE(plan);
    XferState x("x", "s", "download");
    auto r = runDownload(x, *cli, *plan, local.path(), log.fn());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("不在所选文件夹内"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(HostileTransfers, APartFileLinkIsReplacedNotWrittenThrough) {
    tree.nodes["/f"] = {false, "new data"};
    writeFile(outside / "victim", "precious");
    // The part-file path is planted as a link to victim. The download replaces that link, so
    // victim keeps its content. The 8 passed below is the length of "new data".
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (local / ("f" + std::string(kPartSuffix))).c_str()), 0);
    XferState x("x", "s", "download");
    ASSERT_TRUE(downloadOne(x, *cli, "/f", local / "f", local.path(), 8));
    EXPECT_EQ(readFile(local / "f"), "new data");
    EXPECT_EQ(readFile(outside / "victim"), "precious");
}

TEST_F(HostileTransfers, AFailureHalfWayLeavesTheOldFileAndNoPartFile) {
    tree.nodes["/f"] = {false, std::string(1 << 20, 'n')};
    // Reads at offsets of 100000 or more fail with status 4. The error is the remote path, ": "
    // and the server's message.
    tree.failAfter = 100000;
    writeFile(local / "f", "old");
    XferState x("x", "s", "download");
    auto r = downloadOne(x, *cli, "/f", local / "f", local.path(), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "/f: disk on fire");
    EXPECT_EQ(readFile(local / "f"), "old");
    EXPECT_TRUE(partFilesUnder(local.path()).empty());
}

TEST_F(HostileTransfers, CancelInsideAFileStopsWaitingForASilentServer) {
    tree.nodes["/a"] = {false, "first"};
    tree.nodes["/b"] = {false, std::string(1 << 20, 'b')};
    // Reads of /b past offset 65536 get no answer. The canceller waits until done has counted /a's
    // 5 bytes plus 65536 bytes of /b, then cancels. /a stays complete, /b keeps its old content,
    // and only /a counts as done.
    tree.stallAfter = 65536;
    writeFile(local / "b", "old b");
    auto plan = planDownload(*cli, {"/a", "/b"}, local.path());
    ASSERT_TRUE(plan);
    XferState x("x", "s", "download");
    std::thread canceller([&] {
        while (x.done < int64_t(5 + 65536)) std::this_thread::sleep_for(1ms);
        x.cancelled = true;
    });
    auto r = runDownload(x, *cli, *plan, local.path(), log.fn());
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "/b: 已取消");
    EXPECT_EQ(readFile(local / "a"), "first");  // earlier files stay
    EXPECT_EQ(readFile(local / "b"), "old b");
    EXPECT_TRUE(partFilesUnder(local.path()).empty());
    ASSERT_EQ(log.recs.size(), 1u);
    EXPECT_EQ(log.recs[0].detail, "/b 失败: /b: 已取消");
    EXPECT_FALSE(log.recs[0].ok);
    EXPECT_EQ(x.filesDone, 1);
}

}  // namespace
}  // namespace qv::sftp
