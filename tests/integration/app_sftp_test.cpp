// The file panel's operations through the application object, over a live session to a real
// OpenSSH server on loopback: remote files, text editing, transfers with their events and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "session/session.h"
#include "sftp/transfer.h"
#include "support/sftp_channel.h"
#include "support/sshd.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Shared by every test in the suite: SetUpTestSuite creates and starts it once and
// TearDownTestSuite deletes it, so each SetUp only checks that it is non-null.
qvtest::Sshd* gSshd = nullptr;

// One emitted event as captured by the fixture's emitFn, which keeps only names that begin with
// "xfer:".
struct Event {
    std::string name;
    qv::json payload;
};

// Each test gets a fresh App with an unlocked vault, a saved password credential and host, a
// connected session sid, and its own remote folder work under the account's home. Events are
// stored in events under evMu and wake evCv, which waitFor sleeps on.
class AppSftp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A failed start aborts the suite's setup and reports the server's last error.
        gSshd = new qvtest::Sshd();
        ASSERT_TRUE(gSshd->start()) << gSshd->lastError();
    }
    static void TearDownTestSuite() {
        delete gSshd;
        gSshd = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(gSshd, nullptr);
        // A short save delay lets delayed log records reach the vault quickly, so logs() sees them
        // soon after each operation.
        app.saveDelay = 50ms;
        // The vault must be initialised before SaveCred and SaveHost can store anything.
        ASSERT_TRUE(app.InitVault("correct horse battery").ok());
        // emitFn is installed before Connect so that no transfer event is missed. rfind with
        // position 0 is a prefix test, and notify_all wakes every waitFor that is sleeping on
        // evCv.
        app.emitFn = [this](const std::string& name, const qv::json& p) {
            if (name.rfind("xfer:", 0) != 0) return;
            std::lock_guard<std::mutex> lk(evMu);
            events.push_back({name, p});
            evCv.notify_all();
        };
        qv::CredInput in;
        in.name = "pw";
        in.kind = "password";
        in.password = gSshd->password;
        auto cred = app.SaveCred(in);
        ASSERT_TRUE(cred.ok()) << cred.error();
        qv::Host h;
        h.name = "文件机";
        h.addr = "127.0.0.1";
        h.port = gSshd->port();
        h.user = gSshd->user;
        h.credId = cred->id;
        // A first connection to an unknown server fails with an error starting "HOSTKEY_NEW|". The
        // key is then trusted for addr() before the host is saved. Any other probe failure is left
        // for Connect to report.
        auto t = app.TestConnect(h, "");
        if (!t.ok() && t.error().rfind("HOSTKEY_NEW|", 0) == 0) {
            ASSERT_TRUE(app.TrustHostKey(addr()).ok());
        }
        auto saved = app.SaveHost(h);
        ASSERT_TRUE(saved.ok());
        qv::ConnectOpts o;
        o.hostId = saved->id;
        o.cols = 80;
        o.rows = 24;
        auto c = app.Connect(o);
        ASSERT_TRUE(c.ok()) << c.error();
        sid = c->id;
        // canonical resolves symlinks in the server's home, so it compares exactly with the paths
        // that SftpHome and SftpList return.
        home = fs::canonical(gSshd->home).string();
        // counter is static, so each test in the run gets a distinct folder: w0, w1 and so on.
        // This SftpMkdir also writes the first 新建目录 record, which MkdirCreatesParentsAndIsLogged
        // counts.
        work = home + "/w" + std::to_string(counter++);
        ASSERT_TRUE(app.SftpMkdir(sid, work).ok());
    }

    void TearDown() override {
        app.shutdown();
        // Transfers end with their session; wait for their last event before the App goes.
        waitFor([&] { return running() == 0; }, 10s);
        // These are EXPECTs rather than ASSERTs so that the folder below is still removed when a
        // wait times out.
        EXPECT_TRUE(qv::waitSessionTasks(10s));
        qvtest::runShell("rm -rf '" + work + "'");
    }

    // The "address:port" form that log records carry and that TrustHostKey is given.
    std::string addr() const { return "127.0.0.1:" + std::to_string(gSshd->port()); }
    // Makes a file in the account's home as that account would own it.
    void remoteFile(const std::string& path, const std::string& content) {
        fs::create_directories(fs::path(path).parent_path());
        qvtest::writeFile(path, content);
        // The whole work tree is chowned after each write, so files the test process creates
        // belong to the SSH account. Without this, remove, rename and chmod through the session
        // would be checked against the wrong owner.
        qvtest::runShell("chown -R " + gSshd->user + ": '" + work + "'");
    }
    std::size_t running() {
        // app.smu is the lock held around app.xfers. Reading the size without it would race with
        // transfer threads.
        std::lock_guard<std::mutex> lk(app.smu);
        return app.xfers.size();
    }
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lk(evMu);
        return evCv.wait_for(lk, limit, [&] {
            lk.unlock();
            bool ok = pred();
            lk.lock();
            return ok;
        });
    }
    // The "xfer:done" payload of a transfer, once it has come.
    std::optional<qv::json> doneOf(const std::string& xid, std::chrono::milliseconds limit = 60s) {
        std::optional<qv::json> out;
        // Every call rescans the whole event list. If several xfer:done events carry one xid, the
        // last one wins. The result stays nullopt if the limit passes first.
        waitFor([&] {
            std::lock_guard<std::mutex> lk(evMu);
            for (auto& e : events)
                if (e.name == "xfer:done" && e.payload["xid"] == xid) out = e.payload;
            return out.has_value();
        }, limit);
        return out;
    }
    // A snapshot of the progress payloads for one transfer, in arrival order. Events that arrive
    // later are not included.
    std::vector<qv::json> progressOf(const std::string& xid) {
        std::lock_guard<std::mutex> lk(evMu);
        std::vector<qv::json> out;
        for (auto& e : events)
            if (e.name == "xfer:progress" && e.payload["xid"] == xid) out.push_back(e.payload);
        return out;
    }
    std::vector<qv::LogEntry> logs(const std::string& action) {
        // Records reach the vault through the delayed path; give them a moment.
        std::vector<qv::LogEntry> out;
        // Up to 1000 records with an empty filter; a failed ListLogs gives an empty result. The
        // tests read recs[0] as the newest record, so the list comes back newest first.
        auto r = app.ListLogs("", 1000);
        if (r.ok())
            for (auto& e : *r)
                if (e.action == action) out.push_back(e);
        return out;
    }

    // An inline static, so the count carries across every test in the process.
    static inline int counter = 0;
    // Declared before app, so the App is constructed after the temporary home exists and destroyed
    // before it goes.
    qvtest::TempHome tempHome;
    qv::App app;
    std::string sid, home, work;
    std::mutex evMu;
    std::condition_variable evCv;
    std::vector<Event> events;
    qv::test::TempDir local;
};

TEST_F(AppSftp, HomeAndListing) {
    auto h = app.SftpHome(sid);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(*h, home);
    // An empty path lists the home folder.
    auto l = app.SftpList(sid, "");
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(l->path, home);
    remoteFile(work + "/sub/f.txt", "abc");
    // A relative link target, resolved against the link's own folder.
    ASSERT_EQ(::symlink("sub", (work + "/to-sub").c_str()), 0);
    auto w = app.SftpList(sid, work);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w->entries.size(), 2u);
    EXPECT_EQ(w->entries[0].name, "sub");
    EXPECT_EQ(w->entries[1].name, "to-sub");
    // The link counts as a directory because its target is one, and the JSON form keeps the target
    // exactly as written.
    EXPECT_TRUE(w->entries[1].isDir);
    qv::json j = *w;
    EXPECT_EQ(j.dump().find("\"target\":\"sub\"") != std::string::npos, true);
    auto missing = app.SftpList(sid, work + "/nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "不存在：" + work + "/nope");
}

TEST_F(AppSftp, MkdirCreatesParentsAndIsLogged) {
    ASSERT_TRUE(app.SftpMkdir(sid, work + "/a/b/c").ok());
    EXPECT_TRUE(fs::is_directory(work + "/a/b/c"));
    // Creating an existing directory again succeeds and is logged a second time.
    ASSERT_TRUE(app.SftpMkdir(sid, work + "/a/b/c").ok());
    auto recs = logs("新建目录");
    ASSERT_GE(recs.size(), 3u);  // the fixture's own folder, then these two
    EXPECT_EQ(recs[0].detail, work + "/a/b/c");
    EXPECT_EQ(recs[0].host, "文件机");
    EXPECT_EQ(recs[0].addr, addr());
    EXPECT_TRUE(recs[0].ok);
    remoteFile(work + "/file", "x");
    // Creating a folder over an existing file fails with an error that starts with the path and a
    // full-width colon.
    auto bad = app.SftpMkdir(sid, work + "/file");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind(work + "/file：", 0), 0u) << bad.error();
}

TEST_F(AppSftp, RemoveRefusesProtectedAndRelativePathsBeforeDeletingAnything) {
    remoteFile(work + "/a.txt", "a");
    // Each case pairs the paths passed with the path the refusal names. Trailing slashes, doubled
    // slashes and ".." are normalised before the check. A relative path is named as it is, and an
    // empty path is named ".". A protected path later in the list refuses the whole call, even
    // though the earlier one is fine.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"/home"}, "/home"},           {{"/home/"}, "/home"}, {{"//home"}, "/home"},
        {{"/tmp/../home"}, "/home"},    {{"tmp/x"}, "tmp/x"},  {{work + "/a.txt", "/etc"}, "/etc"},
        {{""}, "."},
    };
    for (const auto& [paths, named] : refused) {
        auto r = app.SftpRemove(sid, paths);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "拒绝删除系统关键目录：" + named);
    }
    EXPECT_TRUE(qv::test::exists(work + "/a.txt"));
    EXPECT_TRUE(logs("删除").empty());
    // An empty list is not an error.
    EXPECT_TRUE(app.SftpRemove(sid, {}).ok());
}

TEST_F(AppSftp, RemoveDeletesTreesAndLinksButNotLinkTargets) {
    remoteFile(work + "/keep/precious", "p");
    remoteFile(work + "/tree/a/b/c.txt", "c");
    remoteFile(work + "/tree/d.txt", "d");
    ASSERT_EQ(::symlink((work + "/keep").c_str(), (work + "/link").c_str()), 0);
    // The trailing and doubled slashes are normalised, as the recorded details below show.
    ASSERT_TRUE(app.SftpRemove(sid, {work + "/tree/", work + "//link"}).ok());
    EXPECT_FALSE(qv::test::exists(work + "/tree"));
    EXPECT_FALSE(qv::test::exists(work + "/link"));
    EXPECT_EQ(qvtest::slurp(work + "/keep/precious"), "p");
    auto recs = logs("删除");
    // One record per chosen path, newest first, so the link (removed second) comes before the
    // tree.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].detail, work + "/link");
    EXPECT_EQ(recs[1].detail, work + "/tree");

    // A missing path stops the run with no record for it; one the account may not delete
    // writes a failure record.
    auto gone = app.SftpRemove(sid, {work + "/nothing"});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "不存在：" + work + "/nothing");
    EXPECT_EQ(logs("删除").size(), 2u);
    fs::create_directories(work + "/rootowned/inner");
    // Root now owns the folder, so the account cannot delete inner, and the removal fails partway
    // down the tree.
    qvtest::runShell("chown -R root: '" + work + "/rootowned'");
    auto denied = app.SftpRemove(sid, {work + "/rootowned"});
    ASSERT_FALSE(denied.ok());
    // The failure deep inside the tree is reported for the path the user chose.
    EXPECT_EQ(denied.error(), "没有权限：" + work + "/rootowned");
    recs = logs("删除");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_FALSE(recs[0].ok);
    EXPECT_EQ(recs[0].detail, work + "/rootowned 失败: permission denied");
}

TEST_F(AppSftp, RenameRefusesAnExistingTargetEvenADanglingLink) {
    remoteFile(work + "/a", "a");
    remoteFile(work + "/b", "b");
    ASSERT_EQ(::symlink("/nowhere", (work + "/dangling").c_str()), 0);
    auto r1 = app.SftpRename(sid, work + "/a", work + "/b");
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error(), "目标已存在：" + work + "/b");
    auto r2 = app.SftpRename(sid, work + "/a", work + "/dangling");
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), "目标已存在：" + work + "/dangling");
    // The path only collapses to work/moved as text. With sub missing, the rename still fails.
    EXPECT_FALSE(app.SftpRename(sid, work + "/a", work + "/sub/../moved").ok());  // no folder "sub" yet
    fs::create_directories(work + "/sub");
    // The chown gives the new sub folder to the account, so the move into it is allowed.
    qvtest::runShell("chown -R " + gSshd->user + ": '" + work + "'");
    ASSERT_TRUE(app.SftpRename(sid, work + "/a", work + "/sub/moved").ok());
    EXPECT_EQ(qvtest::slurp(work + "/sub/moved"), "a");
    auto recs = logs("重命名");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].detail, work + "/a → " + work + "/sub/moved");
    auto missing = app.SftpRename(sid, work + "/none", work + "/x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "不存在：" + work + "/none");
}

TEST_F(AppSftp, ChmodAcceptsOctalUpTo7777) {
    remoteFile(work + "/f", "x");
    // Accepted texts with the mode each should set: surrounding whitespace is trimmed, the leading
    // zero is optional, and the special bits up to 7777 pass.
    const std::pair<const char*, unsigned> ok[] = {
        {" 755 ", 0755}, {"0644", 0644}, {"4755", 04755}, {"7777", 07777}, {"0", 0}, {"\t600\n", 0600},
    };
    for (auto [text, mode] : ok) {
        ASSERT_TRUE(app.SftpChmod(sid, work + "/f", text).ok()) << text;
        struct stat st {};
        ::stat((work + "/f").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, mode) << text;
    }
    // Rejected texts: above 7777, a non-octal digit, symbolic, signed, prefixed, empty, an inner
    // space, and an overlong number.
    for (const char* bad : {"10000", "8", "u+x", "-755", "0o755", "", "7 55", "99999999999"}) {
        auto r = app.SftpChmod(sid, work + "/f", bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "权限格式不对，例如 755 / 644");
    }
    auto recs = logs("改权限");
    // Only the six accepted calls are logged, newest first. The detail drops leading zeros: "0644"
    // is recorded as 644 at recs[4], and "0" as 0 at recs[1].
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[0].detail, work + "/f → 600");
    EXPECT_EQ(recs[4].detail, work + "/f → 644");
    EXPECT_EQ(recs[1].detail, work + "/f → 0");
    auto missing = app.SftpChmod(sid, work + "/none", "644");
    EXPECT_EQ(missing.error(), "不存在：" + work + "/none");
}

TEST_F(AppSftp, TextEditingRoundTrip) {
    remoteFile(work + "/gbk.txt", "\xC4\xE3\xBA\xC3");
    // The read reports the detected encoding, and size is the file's raw byte count, 4 here.
    auto t = app.SftpReadText(sid, work + "/gbk.txt");
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->content, "你好");
    EXPECT_EQ(t->encoding, "gbk");
    EXPECT_EQ(t->size, 4);
    // Writing with an explicit encoding converts the text back, so the next read reports gbk
    // again.
    ASSERT_TRUE(app.SftpWriteText(sid, work + "/gbk.txt", "你好，世界", "gbk").ok());
    auto back = app.SftpReadText(sid, work + "/gbk.txt");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->content, "你好，世界");
    EXPECT_EQ(back->encoding, "gbk");
    // An empty UTF-8 write still creates the file.
    ASSERT_TRUE(app.SftpWriteText(sid, work + "/new.txt", "", "utf-8").ok());
    EXPECT_EQ(qvtest::slurp(work + "/new.txt"), "");
    auto recs = logs("编辑保存");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].detail, work + "/new.txt");
}

TEST_F(AppSftp, UploadAndDownloadTreesWithEvents) {
    // 5,000,000 random bytes plus "hi\n" make the 5,000,003 total checked below. The link to /etc
    // is expected to be skipped, so files is 2.
    qvtest::runShell("mkdir -p '" + local.path() + "/proj/sub' && head -c 5000000 /dev/urandom > '" +
                     local.path() + "/proj/sub/big.bin' && echo hi > '" + local.path() + "/proj/hi.txt'");
    ASSERT_EQ(::symlink("/etc", (local / "proj/etc-link").c_str()), 0);
    auto up = app.SftpUpload(sid, {local / "proj"}, work);
    ASSERT_TRUE(up.ok()) << up.error();
    auto done = doneOf(*up);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->contains("err")) << done->dump();
    EXPECT_EQ((*done)["kind"], "upload");
    EXPECT_EQ((*done)["sid"], sid);
    EXPECT_EQ((*done)["files"], 2);
    EXPECT_EQ((*done)["filesDone"], 2);
    EXPECT_EQ((*done)["total"], 5000003);
    EXPECT_EQ((*done)["done"], 5000003);
    // file holds the last file transferred, here big.bin.
    EXPECT_EQ((*done)["file"], work + "/proj/sub/big.bin");
    EXPECT_GE((*done)["elapsed"].get<int64_t>(), 0);
    EXPECT_TRUE(qvtest::slurp(work + "/proj/sub/big.bin") == qvtest::slurp(local / "proj/sub/big.bin"));
    EXPECT_FALSE(qv::test::exists(work + "/proj/etc-link"));
    // By the time xfer:done has arrived, the transfer is no longer in app.xfers.
    EXPECT_EQ(running(), 0u);

    auto down = app.SftpDownload(sid, {work + "/proj"}, local / "back");
    ASSERT_TRUE(down.ok()) << down.error();
    auto d2 = doneOf(*down);
    ASSERT_TRUE(d2);
    EXPECT_FALSE(d2->contains("err")) << d2->dump();
    EXPECT_TRUE(qvtest::slurp(local / "back/proj/sub/big.bin") == qvtest::slurp(local / "proj/sub/big.bin"));
    EXPECT_EQ(qvtest::slurp(local / "back/proj/hi.txt"), "hi\n");
    auto upRecs = logs("上传");
    ASSERT_EQ(upRecs.size(), 1u);
    // 5,000,003 bytes divided by 1,048,576 is about 4.77, shown with one decimal as 4.8MB.
    EXPECT_EQ(upRecs[0].detail, "2 个文件 4.8MB → " + work);
    auto downRecs = logs("下载");
    ASSERT_EQ(downRecs.size(), 1u);
    EXPECT_EQ(downRecs[0].detail, "2 个文件 4.8MB → " + local / "back");
}

TEST_F(AppSftp, PlanningErrorsComeBackFromTheCall) {
    // Planning errors return synchronously and no transfer is started, so no events follow
    // (checked at the end).
    auto a = app.SftpUpload(sid, {}, work);
    EXPECT_EQ(a.error(), "没有选择文件");
    auto b = app.SftpDownload(sid, {work}, "");
    EXPECT_EQ(b.error(), "没有选择保存目录");
    auto c = app.SftpDownload(sid, {work + "/none"}, local.path());
    EXPECT_EQ(c.error(), "不存在：" + work + "/none");
    auto d = app.SftpUpload(sid, {local / "none"}, work);
    ASSERT_FALSE(d.ok());
    // Only the path's presence in the message is fixed, not its wording.
    EXPECT_NE(d.error().find(local / "none"), std::string::npos);
    std::lock_guard<std::mutex> lk(evMu);
    EXPECT_TRUE(events.empty());
}

TEST_F(AppSftp, AnEmptyDownloadEndsAtOnceWithoutProgress) {
    // An empty selection still gets a transfer id and a done event with zero counts, but no
    // progress.
    auto x = app.SftpDownload(sid, {}, local.path());
    ASSERT_TRUE(x.ok());
    auto d = doneOf(*x);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["total"], 0);
    EXPECT_EQ((*d)["files"], 0);
    EXPECT_EQ((*d)["file"], "");
    EXPECT_FALSE(d->contains("err"));
    EXPECT_TRUE(progressOf(*x).empty());
    auto recs = logs("下载");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].detail, "0 个文件 0B → " + local.path());
    EXPECT_TRUE(recs[0].ok);
    app.XferCancel(*x);  // ended: no effect
    app.XferCancel("no-such-transfer");
}

TEST_F(AppSftp, CancelInsideAFileKeepsTheOldLocalFile) {
    // truncate makes a sparse 2 GiB file, so the download lasts long enough to cancel mid-file. 2
    // << 30 is 2,147,483,648, the total expected below.
    qvtest::runShell("truncate -s 2G '" + work + "/huge' && chown " + gSshd->user + ": '" + work + "/huge'");
    qvtest::writeFile(local / "huge", "old");
    auto x = app.SftpDownload(sid, {work + "/huge"}, local.path());
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(waitFor([&] { return !progressOf(*x).empty(); }));
    auto first = progressOf(*x)[0];
    EXPECT_EQ(first["file"], work + "/huge");
    EXPECT_EQ(first["total"], int64_t(2) << 30);
    // The first progress event is expected no earlier than 290 ms into the transfer.
    EXPECT_GE(first["elapsed"].get<int64_t>(), 290);
    app.XferCancel(*x);
    // A second cancel of the same transfer must be harmless.
    app.XferCancel(*x);
    auto d = doneOf(*x);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["err"], work + "/huge: 已取消");
    // The existing local file keeps its old content, and no file with kPartSuffix is left beside
    // it.
    EXPECT_EQ(qvtest::slurp(local / "huge"), "old");
    EXPECT_FALSE(qv::test::exists(local / ("huge" + std::string(qv::sftp::kPartSuffix))));
    auto recs = logs("下载");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].ok);
    EXPECT_EQ(recs[0].detail, work + "/huge 失败: " + work + "/huge: 已取消");
}

TEST_F(AppSftp, SeveralTransfersAndAListingShareOneSession) {
    qvtest::runShell("head -c 3000000 /dev/urandom > '" + local.path() + "/f.bin'");
    std::vector<std::string> ids;
    // Four uploads into separate folders, then twenty listings while they run, all over the one
    // sid.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(app.SftpMkdir(sid, work + "/u" + std::to_string(i)).ok());
        auto up = app.SftpUpload(sid, {local / "f.bin"}, work + "/u" + std::to_string(i));
        ASSERT_TRUE(up.ok()) << up.error();
        ids.push_back(*up);
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(app.SftpList(sid, work).ok());
    for (auto& id : ids) {
        auto d = doneOf(id);
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->contains("err")) << d->dump();
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(qvtest::slurp(work + "/u" + std::to_string(i) + "/f.bin") == qvtest::slurp(local / "f.bin"));
}

TEST_F(AppSftp, ATransferWhoseSessionClosesEndsWithAnError) {
    // A sparse 2 GiB local file keeps the upload running when the session is closed.
    qvtest::runShell("truncate -s 2G '" + local.path() + "/huge'");
    auto x = app.SftpUpload(sid, {local / "huge"}, work);
    ASSERT_TRUE(x.ok());
    // The test waits until bytes are moving, so the disconnect lands mid-file.
    ASSERT_TRUE(waitFor([&] { return !progressOf(*x).empty(); }));
    ASSERT_TRUE(app.Disconnect(sid).ok());
    auto d = doneOf(*x);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->contains("err"));
    // The error starts with the remote path of the file being written.
    EXPECT_EQ((*d)["err"].get<std::string>().rfind(work + "/huge: ", 0), 0u) << d->dump();
    EXPECT_EQ(running(), 0u);

    // Every operation on the ended session says so.
    EXPECT_EQ(app.SftpHome(sid).error(), "会话已断开");
    EXPECT_EQ(app.SftpList(sid, "").error(), "会话已断开");
    EXPECT_EQ(app.SftpMkdir(sid, work).error(), "会话已断开");
    // The session check comes before every argument check: "/home" would otherwise be refused as
    // protected, "bad" as a mode, and the empty lists as no selection.
    EXPECT_EQ(app.SftpRemove(sid, {"/home"}).error(), "会话已断开");
    EXPECT_EQ(app.SftpRename(sid, "a", "b").error(), "会话已断开");
    EXPECT_EQ(app.SftpChmod(sid, "a", "bad").error(), "会话已断开");
    EXPECT_EQ(app.SftpReadText(sid, "a").error(), "会话已断开");
    EXPECT_EQ(app.SftpWriteText(sid, "a", "", "utf-8").error(), "会话已断开");
    EXPECT_EQ(app.SftpUpload(sid, {}, "a").error(), "会话已断开");
    EXPECT_EQ(app.SftpDownload(sid, {}, "").error(), "会话已断开");
}

}  // namespace
