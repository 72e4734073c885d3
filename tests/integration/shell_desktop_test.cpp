// Browser mode's desktop services (dialogs, clipboard) with their own GTK loop, on Xvfb.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "shell/gtk/window.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// One process can start GTK once; the cases share the one desktop object.
std::unique_ptr<qv::Shell>& desktop() {
    static std::unique_ptr<qv::Shell> d = qv::makeGtkDesktop();
    return d;
}

// Xvfb on a free display for the whole file; DISPLAY points at it.
class Display : public ::testing::Environment {
public:
    void SetUp() override {
        for (int n = 200; n < 260; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            name_ = ":" + std::to_string(n);
            break;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/bin/Xvfb", "Xvfb", name_.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("DISPLAY", name_.c_str(), 1);
        ok_ = eventually([] { return system("xdotool getdisplaygeometry >/dev/null 2>&1") == 0; }, 15s);
    }
    void TearDown() override {
        desktop().reset();  // its loop must stop before the X server goes
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    static inline bool ok_ = false;
    static inline std::string name_;

private:
    pid_t pid_ = -1;
};

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);


TEST(GtkDesktop, WithoutADisplayThereIsNone) {
    // In a child: GTK, once started, cannot be started again in the same process.
    pid_t pid = fork();
    if (pid == 0) {
        unsetenv("DISPLAY");
        _exit(qv::makeGtkDesktop() == nullptr ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(GtkDesktop, ClipboardRoundTrip) {
    ASSERT_TRUE(Display::ok_);
    auto& d = desktop();
    ASSERT_TRUE(d);
    const std::string text = "ssh-ed25519 AAAAC3 主机\n";
    ASSERT_TRUE(d->setClipboard(text).ok());
    auto got = d->clipboard();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), text);
}

TEST(GtkDesktop, SaveDialogAnswersTheOfferedNameInTheStartFolder) {
    ASSERT_TRUE(Display::ok_);
    auto& d = desktop();
    ASSERT_TRUE(d);
    char tmpl[] = "/tmp/qv-desktop-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    auto res = std::async(std::launch::async, [&] {
        qv::DialogOptions o;
        o.title = "导出私钥（测试）";
        o.startDir = dir.string();
        o.defaultName = "work_laptop_id";
        return d->saveFile(o);
    });
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            id = run("xdotool search --onlyvisible --name '^导出私钥（测试）$' 2>/dev/null | head -1");
            return !id.empty();
        },
        15s));
    id.erase(id.find_last_not_of('\n') + 1);
    // accept with the offered name: the answer is that name in the start folder
    std::this_thread::sleep_for(1s);
    run("xdotool windowfocus --sync " + id + " key --clearmodifiers Return");
    ASSERT_EQ(res.wait_for(15s), std::future_status::ready);
    auto r = res.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), (dir / "work_laptop_id").string());
    EXPECT_FALSE(fs::exists(dir / "work_laptop_id"));  // choosing a name writes nothing
    fs::remove_all(dir);
}

}  // namespace
