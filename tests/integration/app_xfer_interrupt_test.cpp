// Downloads cut off at random points through the application object, against a real OpenSSH
// server on loopback: the connection dropped (the processes serving it killed), the whole server
// killed and started again, and the user's cancel. Whatever the moment, a file under its final
// local name is whole (the server's bytes, or the old local file it was to replace), nothing is
// left half-written, nothing lands outside the chosen folder, and the user can connect again and
// carry on.
//
// The seed is printed; QV_SEED=<n> repeats a run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "session/session.h"
#include "sftp/transfer.h"
#include "support/app_host.h"
#include "support/sftp_channel.h"
#include "support/sshd.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kInterruptions = 200;
// A stuck transfer or session is a fault of its own; these bound every wait.
constexpr auto kTransferLimit = 60s;
constexpr auto kSessionEndLimit = 20s;

enum class Cut { None, Drop, Crash, Cancel };

const char* cutName(Cut c) {
    switch (c) {
        case Cut::None: return "none";
        case Cut::Drop: return "connection drop";
        case Cut::Crash: return "server kill";
        case Cut::Cancel: return "cancel";
    }
    return "?";
}

std::string randomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = char(v >> (8 * k));
    }
    return s;
}

// What a selection should produce below the chosen folder: files (path relative to the folder
// → the server's bytes) and folders.
struct Expected {
    std::map<std::string, const std::string*> files;
    std::set<std::string> dirs;
    int64_t total = 0;
};

// Files found below a folder: relative path → (size, inode); part files included.
struct Found {
    std::string rel;
    bool dir = false, regular = false;
    int64_t size = 0;
    ino_t ino = 0;
};

void walk(const std::string& root, const std::string& rel, std::vector<Found>& out) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return;  // removed under us: the transfer is still working
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Found f{rel.empty() ? n : rel + "/" + n, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), int64_t(st.st_size),
                st.st_ino};
        out.push_back(f);
        if (f.dir) walk(root, f.rel, out);
    }
    closedir(d);
}

std::vector<Found> walk(const std::string& root) {
    std::vector<Found> out;
    walk(root, "", out);
    return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string listing(const std::string& dir) {
    std::string out;
    for (auto& f : walk(dir)) out += f.rel + (f.dir ? "/" : "") + "\n";
    return out;
}

class XferInterrupt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sshd.start()) << sshd.lastError();
        app.saveDelay = 50ms;
        ASSERT_TRUE(app.InitVault("correct horse battery").ok());
        app.emitFn = [this](const std::string& name, const qv::json& p) {
            if (name != "xfer:done") return;
            std::lock_guard<std::mutex> lk(evMu);
            done[p["xid"].get<std::string>()] = p;
            evCv.notify_all();
        };
        ASSERT_NO_FATAL_FAILURE(qvtest::addTrustedHost(app, sshd, "interrupt", hostId));
        remoteRoot = fs::canonical(sshd.home).string() + "/src";
    }

    void TearDown() override {
        app.shutdown();
        EXPECT_TRUE(waitUntil([&] { return running() == 0; }, 20s));
        EXPECT_TRUE(qv::waitSessionTasks(20s));
    }

    std::size_t running() {
        std::lock_guard<std::mutex> lk(app.smu);
        return app.xfers.size();
    }

    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::optional<qv::json> doneOf(const std::string& xid) {
        std::lock_guard<std::mutex> lk(evMu);
        auto it = done.find(xid);
        if (it == done.end()) return std::nullopt;
        return it->second;
    }

    std::optional<qv::json> awaitDone(const std::string& xid, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(evMu);
        evCv.wait_for(lk, limit, [&] { return done.count(xid) > 0; });
        auto it = done.find(xid);
        if (it == done.end()) return std::nullopt;
        return it->second;
    }

    // Connects as the user would and opens the file panel's channel with a listing.
    std::string connect() {
        qv::ConnectOpts o;
        o.hostId = hostId;
        o.cols = 80;
        o.rows = 24;
        auto c = app.Connect(o);
        if (!c.ok()) {
            ADD_FAILURE() << "connect: " << c.error();
            return "";
        }
        auto l = app.SftpList(c->id, remoteRoot);
        if (!l.ok()) ADD_FAILURE() << "listing after connect: " << l.error();
        return c->id;
    }

    void makeRemote(const std::string& rel, const std::string& content) {
        std::string path = remoteRoot + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        qvtest::writeFile(path, content);
    }

    qvtest::TempHome tempHome;
    qvtest::Sshd sshd;
    qv::App app;
    std::string hostId, remoteRoot;
    std::mutex evMu;
    std::condition_variable evCv;
    std::map<std::string, qv::json> done;
};

TEST_F(XferInterrupt, FinalNamesOnlyEverHoldWholeFiles) {
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("QV_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::printf("seed: %llu (QV_SEED=%llu repeats this run)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::mt19937_64 rng(seed);
    auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };

    // The server's side: two single files and a tree with a nested, an empty folder and an
    // empty file. Sizes vary with the seed.
    std::map<std::string, std::string> remote;
    remote["one.bin"] = randomBytes(rng, std::size_t(uniform(3 << 20, 4 << 20)));
    remote["two.bin"] = randomBytes(rng, std::size_t(uniform(1 << 20, 2 << 20)));
    remote["tree/a.bin"] = randomBytes(rng, std::size_t(uniform(1 << 20, 2 << 20)));
    remote["tree/zero.bin"] = "";
    remote["tree/sub/b.bin"] = randomBytes(rng, std::size_t(uniform(512 << 10, 1 << 20)));
    remote["tree/sub/deep/c.bin"] = randomBytes(rng, std::size_t(uniform(1, 300 << 10)));
    for (auto& [rel, content] : remote) makeRemote(rel, content);
    fs::create_directories(remoteRoot + "/tree/empty");
    ASSERT_EQ(qvtest::runShell("chown -R " + sshd.user + ": '" + remoteRoot + "'"), 0);

    auto expect = [&](const std::vector<std::string>& picks) {
        Expected e;
        for (auto& p : picks) {
            if (p == "tree") {
                for (auto d : {"tree", "tree/sub", "tree/sub/deep", "tree/empty"}) e.dirs.insert(d);
                for (auto& [rel, content] : remote)
                    if (rel.rfind("tree/", 0) == 0) e.files[rel] = &content;
            } else {
                e.files[p] = &remote[p];
            }
        }
        for (auto& [rel, content] : e.files) e.total += int64_t(content->size());
        return e;
    };
    const std::vector<std::vector<std::string>> selections = {
        {"one.bin"}, {"tree"}, {"two.bin", "one.bin"}, {"tree", "two.bin"}};

    // The cuts, in a shuffled order: a third of each kind. A cut that comes too late (the
    // transfer had already ended) is tried again in a later round.
    std::vector<Cut> cuts;
    for (int i = 0; i < kInterruptions; ++i) cuts.push_back(i % 3 == 0 ? Cut::Drop : i % 3 == 1 ? Cut::Crash : Cut::Cancel);
    std::shuffle(cuts.begin(), cuts.end(), rng);

    qv::test::TempDir base;
    const std::string runRoot = base / "chosen";  // each round's folder lies in here
    fs::create_directories(runRoot);
    // A relative path gone astray would land in the working folder: give the run an empty one.
    char cwdBuf[4096];
    ASSERT_NE(getcwd(cwdBuf, sizeof cwdBuf), nullptr);
    const std::string oldCwd = cwdBuf;
    const std::string cwd = base / "cwd";
    fs::create_directories(cwd);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    struct Back {
        std::string dir;
        ~Back() { (void)!chdir(dir.c_str()); }
    } back{oldCwd};
    const std::string part = qv::sftp::kPartSuffix;

    std::string sid = connect();
    ASSERT_FALSE(sid.empty());

    std::map<Cut, int> cutCount;
    int rounds = 0, partialUnderFinal = 0, partLeft = 0, completed = 0, completedMatching = 0,
        uninterrupted = 0, lateCuts = 0, oldKept = 0, failures = 0, midFile = 0;
    std::size_t next = 0;
    const auto t0 = std::chrono::steady_clock::now();

    while (next < cuts.size() && failures < 5) {
        ++rounds;
        ASSERT_LT(rounds, 4 * kInterruptions) << "too few cuts landed inside a transfer";
        const auto& picks = selections[std::size_t(uniform(0, int64_t(selections.size()) - 1))];
        Expected want = expect(picks);
        // About one round in six runs to its end untouched.
        Cut cut = uniform(0, 5) == 0 ? Cut::None : cuts[next];
        int64_t target = cut == Cut::None ? INT64_MAX : uniform(0, want.total);

        const std::string dest = runRoot + "/r" + std::to_string(rounds);
        fs::create_directories(dest);
        // A third of the rounds start over an older local copy of some of the files: it must
        // survive an interrupted copy whole, and be replaced only by a complete one.
        std::map<std::string, std::string> old;
        std::set<ino_t> oldInodes;
        if (uniform(0, 2) == 0) {
            for (auto& [rel, content] : want.files) {
                if (uniform(0, 1) == 0) continue;
                std::string o = "old:" + randomBytes(rng, std::size_t(uniform(0, 64 << 10)));
                fs::create_directories(fs::path(dest + "/" + rel).parent_path());
                qvtest::writeFile(dest + "/" + rel, o);
                struct stat st {};
                ::stat((dest + "/" + rel).c_str(), &st);
                oldInodes.insert(st.st_ino);
                old[rel] = std::move(o);
            }
        }

        std::vector<std::string> paths;
        for (auto& p : picks) paths.push_back(remoteRoot + "/" + p);
        auto xid = app.SftpDownload(sid, paths, dest);
        ASSERT_TRUE(xid.ok()) << "round " << rounds << ": " << xid.error();

        // Bytes that arrived: part files, and final-name files the download made.
        bool acted = false;
        const auto until = std::chrono::steady_clock::now() + kTransferLimit;
        while (!doneOf(*xid)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "round " << rounds << ": the download hangs";
            int64_t arrived = 0;
            bool inFile = false;
            for (auto& f : walk(dest)) {
                if (!f.regular) continue;
                bool isPart = endsWith(f.rel, part);
                inFile = inFile || isPart;
                if (isPart || oldInodes.count(f.ino) == 0) arrived += f.size;
            }
            if (arrived >= target) {
                acted = true;
                if (inFile) ++midFile;
                if (cut == Cut::Drop) sshd.dropConnections();
                else if (cut == Cut::Crash) sshd.crash();
                else app.XferCancel(*xid);
                break;
            }
            std::this_thread::sleep_for(200us);
        }
        if (cut == Cut::Crash && acted) {
            ASSERT_TRUE(sshd.start()) << sshd.lastError();
        }
        auto d = awaitDone(*xid, kTransferLimit);
        ASSERT_TRUE(d) << "round " << rounds << " (" << cutName(cut) << "): no xfer:done";
        const bool ok = !d->contains("err");
        if (acted) {
            ++next;
            ++cutCount[cut];
        }

        std::ostringstream problem;
        if (!acted) {
            if (!ok) problem << "an untouched download failed: " << (*d)["err"] << "\n";
        } else if (!ok && cut == Cut::Cancel &&
                   (*d)["err"].get<std::string>().find(qv::sftp::kErrCancelled) == std::string::npos) {
            problem << "a cancelled download ended with " << (*d)["err"] << "\n";
        }

        // The chosen folder: only the planned names, each whole.
        std::set<std::string> seenFiles;
        for (auto& f : walk(dest)) {
            if (f.dir) {
                bool known = want.dirs.count(f.rel) > 0;
                for (auto& [rel, c] : want.files) known = known || rel.rfind(f.rel + "/", 0) == 0;
                if (!known) problem << "unexpected folder " << f.rel << "\n";
                continue;
            }
            if (!f.regular) {
                problem << "not a regular file: " << f.rel << "\n";
                continue;
            }
            if (endsWith(f.rel, part)) {
                ++partLeft;
                problem << "part file left behind after the transfer ended: " << f.rel << "\n";
                continue;
            }
            auto it = want.files.find(f.rel);
            if (it == want.files.end()) {
                problem << "unexpected file " << f.rel << "\n";
                continue;
            }
            seenFiles.insert(f.rel);
            std::string got = qvtest::readFile(dest + "/" + f.rel);
            auto o = old.find(f.rel);
            if (got == *it->second) continue;
            if (o != old.end() && got == o->second) {
                if (ok) problem << "a completed download kept the old " << f.rel << "\n";
                else ++oldKept;
                continue;
            }
            ++partialUnderFinal;
            problem << "partial or foreign content under the final name " << f.rel << " (" << got.size() << " of "
                    << it->second->size() << " bytes)\n";
        }
        for (auto& [rel, c] : old)
            if (seenFiles.count(rel) == 0) problem << "the old local " << rel << " was deleted\n";
        if (ok) {
            ++completed;
            bool all = true;
            for (auto& [rel, c] : want.files) all = all && seenFiles.count(rel) > 0;
            for (auto& dir : want.dirs) all = all && fs::is_directory(dest + "/" + dir);
            if (all) ++completedMatching;
            else problem << "a completed download lacks files or folders:\n" << listing(dest);
            if (acted) ++lateCuts;
            else ++uninterrupted;
        }
        // Nothing beside the chosen folder.
        for (auto& e : fs::directory_iterator(runRoot))
            if (e.path().string() != dest) problem << "written outside the chosen folder: " << e.path() << "\n";

        if (!problem.str().empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ", round " << rounds << ", " << cutName(cut) << (acted ? "" : " (not reached)")
                          << " after " << target << " of " << want.total << " bytes, err "
                          << (ok ? "none" : (*d)["err"].dump()) << ":\n"
                          << problem.str();
        }
        fs::remove_all(dest);

        if (acted && (cut == Cut::Drop || cut == Cut::Crash)) {
            // The session notices the lost connection by itself; the user connects again.
            EXPECT_TRUE(waitUntil([&] { return app.sess(sid) == nullptr; }, kSessionEndLimit))
                << "round " << rounds << ": the session outlived its " << cutName(cut);
            sid = connect();
            ASSERT_FALSE(sid.empty()) << "round " << rounds;
        }
    }
    EXPECT_EQ(listing(cwd), "") << "files appeared in the working folder";
    EXPECT_EQ(cutCount[Cut::Drop] + cutCount[Cut::Crash] + cutCount[Cut::Cancel], kInterruptions);
    EXPECT_GT(uninterrupted, 0);
    EXPECT_EQ(partialUnderFinal, 0);
    EXPECT_EQ(partLeft, 0);
    EXPECT_EQ(completedMatching, completed);

    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "interruptions: %d (%d connection drops, %d server kills, %d cancels; %d with a part file open) in %d "
        "rounds, %.1f s; "
        "partial files under a final name: %d; part files left: %d; old local files kept whole: %d; "
        "completed files matching: %d/%d downloads (%d untouched, %d finished before a late cut)\n",
        cutCount[Cut::Drop] + cutCount[Cut::Crash] + cutCount[Cut::Cancel], cutCount[Cut::Drop],
        cutCount[Cut::Crash], cutCount[Cut::Cancel], midFile, rounds, secs, partialUnderFinal, partLeft, oldKept,
        completedMatching, completed, uninterrupted, lateCuts);
}

}  // namespace
