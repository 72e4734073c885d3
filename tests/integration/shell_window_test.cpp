// The desktop window on a real X server (Xvfb): the real program's window, and the window layer
// with a probe page that reports back what reached it (bridge messages, DOM drag events), driven
// by real X input (xdotool) and a real drag source in another process.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "shell/gtk/loop_gate.h"
#include "shell/gtk/web_window.h"

// Runs integration tests of the desktop window against a private Xvfb server. When an environment
// variable selects a mode, the same binary instead becomes a helper X client (a drag source, a
// clipboard reader or a clipboard owner) and exits during static initialisation, before gtest
// starts. A global environment starts Xvfb and a GTK main loop on a background thread; onLoop
// posts work to that loop and blocks until it returns, while test threads drive real pointer and
// key input through xdotool and inspect windows and screenshots through shell commands.
// ProbeWindow opens the window layer on an embedded probe page whose messages collect in a
// mutex-guarded inbox that waitFor scans from a given index; ProbeStorage and ProbeDrop add a data
// directory or a drag-source helper. RealWindow spawns the built program with its own directories
// and checks its window, icon, exit codes and drop toast.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::json;

// ---- helper processes ----------------------------------------------------------------------------
// The test binary runs itself again as a small X client when QV_SHELL_TEST_HELPER is set: a drag
// must come from another process (a drag from inside the window is the page's own business), and
// the clipboard is checked from another process too.

namespace {

// Builds a 200x200 window placed at (1350, 100) on the 1600x1000 screen, with an exact title so
// tests can find it by name. Its event box offers text/uri-list on button-1 drags, and the helper
// runs until the window is destroyed or the process is killed.
int runDragSource() {
    // Returns 2 when no display can be opened; _exit turns that into the helper's exit code.
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    // Static so the capture-less drag-data-get callback, converted to a plain function pointer
    // with unary plus, can still reach the list.
    static std::vector<std::string> uris;
    std::string all = std::getenv("QV_DRAG_URIS") ? std::getenv("QV_DRAG_URIS") : "";
    // Splits QV_DRAG_URIS on newlines: "a\nb" gives two entries, a trailing newline adds none, and
    // an unset or empty variable gives an empty list.
    for (size_t at = 0; at < all.size();) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        uris.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "qv-drag-source");
    gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
    gtk_window_move(GTK_WINDOW(win), 1350, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag"));
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
                         // Builds the NULL-terminated array that gtk_selection_data_set_uris
                         // expects; the pointers refer into the static uris, which outlives every
                         // drag.
                         std::vector<gchar*> v;
                         for (auto& u : uris) v.push_back(const_cast<gchar*>(u.c_str()));
                         v.push_back(nullptr);
                         gtk_selection_data_set_uris(sel, v.data());
                     }),
                     nullptr);
    // Prints a line when the drag ends, so a reader of the helper's output can see it finished;
    // stdout is redirected to a file, hence the flush.
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         std::printf("drag-end\n");
                         std::fflush(stdout);
                     }),
                     nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}

int runClipboard(const std::string& mode) {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (mode == "clipboard-read") {
        gchar* t = gtk_clipboard_wait_for_text(cb);
        std::printf("%s", t ? t : "<none>");
        g_free(t);
        return 0;
    }
    // clipboard-own: holds the text until killed
    const char* text = std::getenv("QV_CLIP_TEXT");
    // A length of -1 takes the text up to its terminating nul; the text is served only while
    // gtk_main runs, so ownership ends when the helper is killed.
    gtk_clipboard_set_text(cb, text, -1);
    // "owned" is the readiness signal the test polls for in the helper's output file.
    std::printf("owned\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}

// Runs during static initialisation, before gtest's main, so a helper run never reaches the tests.
// Any mode other than "drag" goes to runClipboard, and _exit skips the test binary's static
// destructors and atexit handlers.
[[maybe_unused]] const bool kHelper = [] {
    const char* m = std::getenv("QV_SHELL_TEST_HELPER");
    if (!m) return false;
    std::string mode = m;
    int rc = mode == "drag" ? runDragSource() : runClipboard(mode);
    std::fflush(stdout);
    _exit(rc);
}();

// ---- processes and commands ------------------------------------------------------------------------

struct Output {
    int rc = -1;
    std::string out;
};

// Runs cmd through the shell and collects its whole stdout. rc is the exit code, or -1 when popen
// fails or the command did not exit normally.
Output sh(const std::string& cmd) {
    Output o;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int st = pclose(p);
    o.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// Strips trailing newlines and spaces only: "name \n" becomes "name", while leading whitespace and
// tabs stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A child process with its standard output and error in files; killed at destruction.
class Child {
public:
    // Starts from a copy of this process's environment and applies env on top of it: the value
    // "<unset>" removes a variable, and any other value adds or replaces it. The log files are
    // truncated on each start, so two children with the same name in one directory overwrite each
    // other's output.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& logDir,
          const std::string& name) {
        outPath_ = logDir / (name + ".out");
        errPath_ = logDir / (name + ".err");
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            // Entries without '=' are skipped; splitting at the first '=' keeps any '=' that
            // appears inside the value.
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (auto& [k, v] : env) {
            if (v == "<unset>")
                all.erase(k);
            else
                all[k] = v;
        }
        // envp and args point into envs and av, so those string vectors are kept alive until
        // posix_spawn has run.
        std::vector<std::string> envs;
        for (auto& [k, v] : all) envs.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envs) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> av = argv;
        for (auto& s : av) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Redirects fd 1 and fd 2 of the child to the log files before exec.
        posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // args[0] is used as a path with no PATH search, so callers pass full paths; a failed
        // spawn leaves pid_ at -1.
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Kills and reaps a child that wait() has not yet seen exit; a child whose status is known is
    // left alone.
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }
    // The exit status once the process ended within `limit`; nullopt while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            // Polls with WNOHANG every 50 ms. A death by signal is reported as 128 plus the signal
            // number, so SIGKILL (9) gives 137.
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            // With a limit of 0 ms one poll is made before giving up, which is how a test asks
            // whether the process is still running.
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(50ms);
        }
        return status_;
    }
    std::string out() const { return readAll(outPath_); }
    std::string err() const { return readAll(errPath_); }

private:
    // Reads the file as it is at the time of the call, so polling shows whatever the child has
    // flushed so far; a missing file gives an empty string.
    static std::string readAll(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    pid_t pid_ = -1;
    // Set once the child has been reaped; after that wait returns it without polling, and the
    // destructor sends no signal.
    std::optional<int> status_;
    fs::path outPath_, errPath_;
};

// Polls cond every 100 ms until it holds or the limit passes, then checks it one last time so a
// condition that came true during the final sleep is still seen.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// Path of the running test binary, used to start it again as a helper.
std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// Screenshots go to a test-artifacts directory under the source tree, which is created on demand
// and kept after the run.
fs::path artifacts() {
    fs::path p = fs::path(QV_SOURCE_DIR) / "test-artifacts";
    fs::create_directories(p);
    return p;
}

// mkdtemp replaces the six X characters with a unique suffix and creates the directory with mode
// 0700.
fs::path makeTempDir() {
    char tmpl[] = "/tmp/qv-shellwin-XXXXXX";
    return fs::path(mkdtemp(tmpl));
}

// ---- the X server and the GTK loop of this process ---------------------------------------------------

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// The name is a regular expression passed to xdotool in single quotes, so callers anchor it with ^
// and $ for an exact title. The result has one id per non-empty output line, and is empty when no
// visible window matches.
std::vector<std::string> windowsNamed(const std::string& name) {
    auto o = sh("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null");
    std::vector<std::string> ids;
    size_t at = 0;
    while (at < o.out.size()) {
        size_t nl = o.out.find('\n', at);
        if (nl == std::string::npos) nl = o.out.size();
        if (nl > at) ids.push_back(o.out.substr(at, nl - at));
        at = nl + 1;
    }
    return ids;
}

// Parses xdotool's --shell output while skipping the WINDOW line. Fields that fail to parse stay
// 0, so an unknown id gives a 0x0 geometry at the origin.
Geometry geometryOf(const std::string& id) {
    Geometry g;
    auto o = sh("xdotool getwindowgeometry --shell " + id);
    std::sscanf(o.out.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &g.x, &g.y, &g.w, &g.h);
    return g;
}

// The largest visible window of that name (GTK also maps a small helper window with the title).
std::optional<std::string> mainWindow(const std::string& name) {
    // Windows under 400x400 count as absent: a 1200x740 window passes, a 200x200 one does not. A
    // window that is still small while it maps is therefore not taken for the main one.
    std::optional<std::string> best;
    int area = 0;
    for (auto& id : windowsNamed(name)) {
        auto g = geometryOf(id);
        if (g.w * g.h > area) {
            area = g.w * g.h;
            best = id;
        }
    }
    if (area < 400 * 400) return std::nullopt;
    return best;
}

// Asks ImageMagick for the standard deviation of the grey values in the optional crop, which lies
// in the range 0 to 1; -1 means the command failed and 0 means a flat region.
double pixelDeviation(const fs::path& png, const std::string& crop = "") {
    auto o = sh("convert '" + png.string() + "' " + (crop.empty() ? "" : "-crop " + crop + " +repage ") +
                "-colorspace gray -format '%[fx:standard_deviation]' info: 2>/dev/null");
    double d = o.rc == 0 ? std::atof(o.out.c_str()) : -1;
    return std::isnan(d) ? 0 : d;  // a uniform picture answers nan
}

// The share of pixels in the region that have the colour (within a small tolerance).
double colourShare(const fs::path& png, const std::string& crop, const std::string& colour) {
    // Paints every pixel within 12% of the colour white and every other pixel black, so the mean
    // grey of the result is the share of matching pixels: 0.01 means one pixel in a hundred. A
    // result of -1 means the command failed.
    auto o = sh("convert '" + png.string() + "' -crop " + crop + " +repage -fuzz 12% -fill white -opaque '" + colour +
                "' -fill black +opaque white -colorspace gray -format '%[fx:mean]' info: 2>/dev/null");
    return o.rc == 0 ? std::atof(o.out.c_str()) : -1;
}

// ImageMagick geometry in the form WxH+X+Y: cropOf(480, 160, 1120, 30) gives "480x160+1120+30".
std::string cropOf(int w, int h, int x, int y) {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

// Captures the whole root window, so crops are given in the screen coordinates that geometryOf
// returns.
bool screenshot(const fs::path& file) { return sh("import -window root '" + file.string() + "' 2>/dev/null").rc == 0; }

class XServer : public ::testing::Environment {
public:
    // Picks the first display number from 140 to 199 that has neither a socket nor a lock file, so
    // the server does not collide with displays already in use.
    void SetUp() override {
        for (int n = 140; n < 200; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            display_ = ":" + std::to_string(n);
            break;
        }
        logs_ = makeTempDir();
        // A 1600x1000 screen at 24 bits is large enough for the 1200x740 main window and for the
        // drag source at x 1350.
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
            std::map<std::string, std::string>{}, logs_, "xvfb");
        // These variables are set before GTK initialises in this process, and Child copies
        // environ, so every helper and the real program inherit the same display and backend.
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);  // no session bus here for the file chooser's settings
        unsetenv("WAYLAND_DISPLAY");
        // Xvfb counts as ready once xdotool can query the display geometry; if that times out, ok_
        // stays false and every fixture skips.
        ok_ = eventually([] { return sh("xdotool getdisplaygeometry 2>/dev/null").rc == 0; }, 15s);
        if (!ok_) return;
        std::promise<bool> started;
        auto f = started.get_future();
        // GTK is initialised and run on its own thread for the whole run. The idle callback fires
        // only once gtk_main is iterating, so the promise tells SetUp that onLoop calls will now
        // be served.
        gtkThread_ = std::thread([&started] {
            if (!gtk_init_check(nullptr, nullptr)) {
                started.set_value(false);
                return;
            }
            g_idle_add(+[](gpointer p) -> gboolean {
                static_cast<std::promise<bool>*>(p)->set_value(true);
                return G_SOURCE_REMOVE;
            },
                       &started);
            gtk_main();
        });
        ok_ = f.get();
    }
    // gtk_main_quit is posted through an idle callback so it runs on the loop's own thread; Xvfb
    // is killed only after that loop has stopped and its thread has been joined.
    void TearDown() override {
        if (gtkThread_.joinable()) {
            g_idle_add(+[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
                       nullptr);
            gtkThread_.join();
        }
        xvfb_.reset();
        std::error_code ec;
        fs::remove_all(logs_, ec);
    }
    static bool ok() { return ok_; }

private:
    // Static so fixtures can read it without a handle to the environment object.
    static inline bool ok_ = false;
    std::string display_;
    fs::path logs_;
    std::unique_ptr<Child> xvfb_;
    std::thread gtkThread_;
};

// gtest takes ownership of the environment and calls SetUp before the first test and TearDown
// after the last.
[[maybe_unused]] auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

// Runs `fn` on this process's GTK loop and waits for it.
template <class F>
auto onLoop(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    // The task lives in this stack frame and its address travels through the idle callback.
    // fut.get() blocks until the loop has run it, so the frame outlives the call, and an exception
    // thrown by fn is rethrown here.
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    g_idle_add(+[](gpointer p) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(p))();
        return G_SOURCE_REMOVE;
    },
               &task);
    return fut.get();
}

// Moves the pointer from the drag source's window to (x, y) on the screen with the button held,
// as a user would, and releases it there.
void dragTo(int x, int y) {
    // Starts at the centre of the drag source, presses button 1 and moves in eight steps with
    // integer division: going from x 1450 to x 300 gives 1307, 1163 and so on down to exactly 300.
    auto src = windowsNamed("^qv-drag-source$");
    ASSERT_FALSE(src.empty());
    auto g = geometryOf(src.front());
    int sx = g.x + g.w / 2, sy = g.y + g.h / 2;
    std::string cmd = "xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) +
                      " sleep 0.2 mousedown 1 sleep 0.2";
    for (int i = 1; i <= 8; ++i) {
        int mx = sx + (x - sx) * i / 8, my = sy + (y - sy) * i / 8;
        cmd += " mousemove " + std::to_string(mx) + " " + std::to_string(my) + " sleep 0.15";
    }
    // Ends with a one-pixel detour and pauses, so fresh motion events at (x, y) are sent before
    // the button is released.
    cmd += " mousemove " + std::to_string(x + 1) + " " + std::to_string(y) + " sleep 0.3";
    cmd += " mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.5 mouseup 1";
    // An ASSERT inside a void helper only returns from this function and the test goes on, so
    // callers check the effect of the drag themselves.
    ASSERT_EQ(sh(cmd).rc, 0);
}

// Carries the drag over (x, y) and back to the drag source, and releases it there.
void dragOverAndBack(int x, int y) {
    auto src = windowsNamed("^qv-drag-source$");
    ASSERT_FALSE(src.empty());
    auto g = geometryOf(src.front());
    int sx = g.x + g.w / 2, sy = g.y + g.h / 2;
    std::string cmd = "xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) +
                      " sleep 0.2 mousedown 1 sleep 0.2";
    for (int i = 1; i <= 8; ++i)
        cmd += " mousemove " + std::to_string(sx + (x - sx) * i / 8) + " " + std::to_string(sy + (y - sy) * i / 8) +
               " sleep 0.15";
    // The way back reuses the same eight-step points in reverse down to i = 0, the source centre,
    // so the release lands on the drag source and the window sees the drag only enter and leave.
    for (int i = 7; i >= 0; --i)
        cmd += " mousemove " + std::to_string(sx + (x - sx) * i / 8) + " " + std::to_string(sy + (y - sy) * i / 8) +
               " sleep 0.15";
    cmd += " sleep 0.3 mouseup 1";
    ASSERT_EQ(sh(cmd).rc, 0);
}

std::string fileURI(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s = u ? u : "";
    g_free(u);
    return s;
}

// ---- the window layer with a probe page ------------------------------------------------------------

// Loaded as an ES module through the custom scheme, with the crossorigin attribute the page build
// puts on its script. It echoes every bridge message back as {"got": message}, reports DOM drag
// events, and obeys a few commands sent through the bridge.
const char kProbeHtml[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>probe</title>
<script type="module" crossorigin src="/assets/probe.js"></script></head>
<body style="margin:0;width:100vw;height:100vh;background:#203040"><textarea id="field" style="width:800px;height:500px"></textarea></body></html>)";

// receive answers the commands navigate (it reports alive with its address 700 ms later), open
// (whether window.open returned a window), throw, field, store and load, and echoes anything else
// as {got: m}. The dragover handler calls preventDefault, so the page acts as a drop target.
const char kProbeJs[] = R"(
const port = window.webkit.messageHandlers.qv;
const post = (o) => port.postMessage(JSON.stringify(o));
window.__qvBridge = {
  receive(m) {
    if (m && m.cmd === 'navigate') { location.href = m.url; setTimeout(() => post({ alive: m.url, href: location.href }), 700); return; }
    if (m && m.cmd === 'open') { const w = window.open(m.url); post({ opened: w !== null }); return; }
    if (m && m.cmd === 'throw') throw new Error('page handler failed');
    if (m && m.cmd === 'field') { post({ field: document.getElementById('field').value }); return; }
    if (m && m.cmd === 'store') { localStorage.setItem(m.key, m.value); post({ stored: m.key }); return; }
    if (m && m.cmd === 'load') { post({ loaded: localStorage.getItem(m.key) }); return; }
    post({ got: m });
  },
};
for (const k of ['dragenter', 'dragleave', 'drop']) {
  document.addEventListener(k, (e) => {
    const types = [...(e.dataTransfer ? e.dataTransfer.types : [])];
    post({ dom: k, files: types.includes('Files'), types });
  });
}
document.addEventListener('dragover', (e) => e.preventDefault());
post({ ready: true, href: location.href, secure: window.isSecureContext });
)";

// Subtracting one from sizeof leaves the terminating nul of each literal out of the served length.
const qv::PageAsset kProbeAssets[] = {
    {"/index.html", reinterpret_cast<const unsigned char*>(kProbeHtml), sizeof kProbeHtml - 1},
    {"/assets/probe.js", reinterpret_cast<const unsigned char*>(kProbeJs), sizeof kProbeJs - 1},
};

class ProbeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XServer::ok()) GTEST_SKIP() << "no X server";
        openWindow();
    }
    // Can run again within one test after win_ was reset, as the storage test does. The inbox,
    // reply_ and drops_ then keep their contents unless the caller clears them.
    void openWindow() {
        qv::gtk::WindowOptions o;
        o.webDataDir = webData_;
        // Maps "/" to the index page and serves only the two embedded assets; any other path gets
        // nullptr.
        o.findAsset = [](std::string_view path) -> const qv::PageAsset* {
            if (path == "/") path = "/index.html";
            for (auto& a : kProbeAssets)
                if (path == a.path) return &a;
            return nullptr;
        };
        // Runs under mu_ and wakes every waiter. The parse is asked not to throw, so text that
        // fails to parse still adds an entry, while raw_ keeps the exact string. Only the first
        // reply function is stored, and tests call it from their own threads.
        o.onMessage = [this](std::string text, std::function<void(std::string)> reply) {
            std::lock_guard lk(mu_);
            raw_.push_back(text);
            inbox_.push_back(json::parse(text, nullptr, false));
            if (!reply_) reply_ = std::move(reply);
            cv_.notify_all();
        };
        // Counts calls of the close hook; the counter is atomic because the test thread reads it
        // while the loop thread writes it.
        o.onClose = [this] { closeCalls_++; };
        // The window is built, given its drop handler and shown on the GTK thread, and the
        // unique_ptr is handed back through onLoop.
        win_ = onLoop([&] {
            auto w = std::make_unique<qv::gtk::WebWindow>(o);
            w->onFileDrop([this](int x, int y, const std::vector<std::string>& paths) {
                std::lock_guard lk(mu_);
                drops_.push_back({x, y, paths});
                cv_.notify_all();
            });
            w->show();
            return w;
        });
        // The first ready message marks the page as loaded and scripted; a test checks its href
        // and secure fields.
        ready_ = waitFor([](const json& m) { return m.contains("ready"); });
        ASSERT_TRUE(ready_) << "the probe page never reported";
        // Also waits for the X window itself to be mapped at full size, since later steps look it
        // up by title.
        ASSERT_TRUE(eventually([] { return mainWindow("^Quorvel 安全终端$").has_value(); }));
    }
    // The window is destroyed on the GTK thread, which owns all its widgets.
    void TearDown() override {
        if (win_) onLoop([&] {
            win_.reset();
            return 0;
        });
        // Let the X server forget the window before the next test looks for windows.
        eventually([] { return !mainWindow("^Quorvel 安全终端$").has_value(); }, 5s);
    }

    // Returns a copy of the first message at index from or later that satisfies pred, or nullopt
    // after limit. Tests record inboxSize() before acting, so older messages such as an earlier
    // ready cannot satisfy the wait.
    std::optional<json> waitFor(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 20s,
                                size_t from = 0) {
        std::unique_lock lk(mu_);
        std::optional<json> found;
        cv_.wait_for(lk, limit, [&] {
            for (size_t i = from; i < inbox_.size(); ++i)
                if (pred(inbox_[i])) {
                    found = inbox_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t inboxSize() {
        std::lock_guard lk(mu_);
        return inbox_.size();
    }
    // Returns only the echoed payloads, in arrival order, and skips ready, dom and command
    // answers.
    std::vector<json> gotValues(size_t from = 0) {
        std::lock_guard lk(mu_);
        std::vector<json> v;
        for (size_t i = from; i < inbox_.size(); ++i)
            if (inbox_[i].contains("got")) v.push_back(inbox_[i]["got"]);
        return v;
    }
    // Used in failure messages to list every DOM drag report since from.
    std::string domEvents(size_t from) {
        std::lock_guard lk(mu_);
        std::string out = "page drag events:";
        for (size_t i = from; i < inbox_.size(); ++i)
            if (inbox_[i].contains("dom")) out += " " + inbox_[i].dump();
        return out;
    }
    // The URI is read on the GTK thread; a null URI becomes the empty string.
    std::string currentURI() {
        return onLoop([&] {
            const char* u = webkit_web_view_get_uri(win_->view());
            return std::string(u ? u : "");
        });
    }

    struct Drop {
        int x, y;
        std::vector<std::string> paths;
    };

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> inbox_;
    // Exact texts as received, for checks that must not depend on parsing.
    std::vector<std::string> raw_;
    // Drops reported by the window's file-drop handler, guarded by mu_.
    std::vector<Drop> drops_;
    // Reply function from the first message, which tests use to answer the page from other
    // threads.
    std::function<void(std::string)> reply_;
    std::unique_ptr<qv::gtk::WebWindow> win_;
    std::optional<json> ready_;
    std::atomic<int> closeCalls_{0};
    std::string webData_;  // empty: nothing kept
};

class ProbeStorage : public ProbeWindow {
protected:
    // webData_ must be set before the base SetUp opens the window, because openWindow copies it
    // into the options.
    void SetUp() override {
        dir_ = makeTempDir();
        webData_ = (dir_ / "webview").string();
        ProbeWindow::SetUp();
    }
    // The window is destroyed first, so nothing is still writing into dir_ when the directory is
    // removed.
    void TearDown() override {
        ProbeWindow::TearDown();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(ProbeStorage, LocalStorageOfThePageSurvivesARestart) {
    size_t from = inboxSize();
    win_->send(json{{"cmd", "store"}, {"key", "sideWidth"}, {"value", "321"}}.dump());
    ASSERT_TRUE(waitFor([](const json& m) { return m.contains("stored"); }, 10s, from));
    // close at once, as a user may right after dragging a splitter
    onLoop([&] {
        win_.reset();
        return 0;
    });
    {
        // Clearing the inbox makes the new window's ready message the first entry, and clearing
        // reply_ lets the first message to the new window store its own reply function.
        std::lock_guard lk(mu_);
        inbox_.clear();
        reply_ = nullptr;
    }
    // The reopened window uses the same webData_ directory, so the value written by the first page
    // has to be read back from disk.
    openWindow();
    ASSERT_TRUE(ready_);
    from = inboxSize();
    win_->send(json{{"cmd", "load"}, {"key", "sideWidth"}}.dump());
    auto loaded = waitFor([](const json& m) { return m.contains("loaded"); }, 10s, from);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["loaded"], "321");
}

TEST_F(ProbeWindow, PageLoadsFromTheEmbeddedSchemeAsASecureModule) {
    // secure is the page's own window.isSecureContext, so the custom scheme has to count as a
    // secure origin.
    EXPECT_EQ((*ready_)["href"], "quorvel://app/index.html");
    EXPECT_EQ((*ready_)["secure"], true);
}

TEST_F(ProbeWindow, RepliesAndEventsReachThePageUnchanged) {
    // Texts that break naive embedding: line separators, a closing script tag, quotes and
    // backslashes, characters outside the BMP, control characters.
    const std::vector<std::string> tricky = {
        "plain", "\u2028line\u2029sep", "</script><script>window.__pwned=1</script>", "\"'`${x}\\\\n\\",
        "中文 😀 \x01\x1f\x7f", std::string("nul\0byte", 8), "",
    };
    // Each index sends a reply and then an event, so sent alternates reply and event for each
    // string, and the page must echo both in that same order.
    size_t from = inboxSize();
    std::vector<json> sent;
    // sent is written only by the worker and read only after join.
    std::thread worker([&] {  // replies and events come from worker threads
        for (size_t i = 0; i < tricky.size(); ++i) {
            json reply = {{"id", i}, {"result", tricky[i]}};
            sent.push_back(reply);
            reply_(reply.dump());
            json ev = {{"event", "term:data"}, {"payload", {{"id", "s1"}, {"d", tricky[i]}}}};
            sent.push_back(ev);
            // The test expects emit to reach the page in the shape {event, payload}, which is
            // exactly what ev holds.
            win_->emit("term:data", ev["payload"]);
        }
    });
    worker.join();
    ASSERT_TRUE(eventually([&] { return gotValues(from).size() >= sent.size(); }, 10s));
    EXPECT_EQ(gotValues(from), sent);
    // the closing tag stayed text: the page never ran it
    json check = {{"id", 99}, {"result", "done"}};
    reply_(check.dump());
    ASSERT_TRUE(waitFor([&](const json& m) { return m.contains("got") && m["got"] == check; }, 10s, from));
    // The probe page is still the document, so the injected markup neither navigated nor replaced
    // it.
    EXPECT_EQ(currentURI(), "quorvel://app/index.html");
}

TEST_F(ProbeWindow, EventsKeepTheirOrderAcrossSlicesAndAThrowingHandler) {
    size_t from = inboxSize();
    // At 1500 bytes each, the 1500 events carry about 2.25 MB of filler.
    const int n = 1500;
    const std::string filler(1500, 'x');  // 1500 events of ~1.5 KB: several script slices
    std::thread worker([&] {
        for (int i = 0; i < n; ++i) {
            // The throw command goes out before event 10, so the page's handler fails once
            // mid-stream; every event must still arrive, with seq 0 to 1499 in order.
            if (i == 10) win_->send(json{{"cmd", "throw"}}.dump());
            win_->emit("term:data", {{"seq", i}, {"d", filler}});
        }
    });
    worker.join();
    ASSERT_TRUE(eventually([&] { return gotValues(from).size() >= static_cast<size_t>(n); }, 60s))
        << "got " << gotValues(from).size();
    auto got = gotValues(from);
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    // The ASSERT stops at the first gap or swap and prints its index.
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[i]["payload"]["seq"], i) << "at " << i;
}

TEST_F(ProbeWindow, NavigationAwayFromThePageIsRefused) {
    // Covers another scheme, a local file, the page's own scheme on another host, javascript: and
    // data:; each must leave the document in place.
    for (std::string url : {"https://example.invalid/", "file:///etc/passwd", "quorvel://other/index.html",
                            "javascript:void(0)", "data:text/html,<p>x</p>"}) {
        size_t from = inboxSize();
        win_->send(json{{"cmd", "navigate"}, {"url", url}}.dump());
        // the probe document survives to report back, still at its own address
        auto alive = waitFor([&](const json& m) { return m.contains("alive") && m["alive"] == url; }, 10s, from);
        ASSERT_TRUE(alive) << url;
        EXPECT_EQ((*alive)["href"], "quorvel://app/index.html") << url;
        EXPECT_EQ(currentURI(), "quorvel://app/index.html") << url;
    }
    size_t from = inboxSize();
    // window.open must return null in the page, and the view stays on the probe page.
    win_->send(json{{"cmd", "open"}, {"url", "https://example.invalid/"}}.dump());
    auto opened = waitFor([](const json& m) { return m.contains("opened"); }, 10s, from);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["opened"], false);
    EXPECT_EQ(currentURI(), "quorvel://app/index.html");
}

TEST_F(ProbeWindow, MessagesFromAnotherOriginAreIgnored) {
    size_t before = inboxSize();
    // Loads a document from an outside origin into the same view and has it post to the same
    // message handler.
    onLoop([&] {
        webkit_web_view_load_html(win_->view(),
                                  "<script>window.webkit.messageHandlers.qv.postMessage('{\"foreign\":1}')</script>",
                                  "https://evil.example/");
        return 0;
    });
    std::this_thread::sleep_for(2s);  // a message, were it accepted, arrives well within this
    std::lock_guard lk(mu_);
    // raw_ is checked rather than inbox_, so even a message that failed to parse counts.
    for (size_t i = before; i < raw_.size(); ++i) EXPECT_EQ(raw_[i].find("foreign"), std::string::npos);
}

class ProbeDrop : public ProbeWindow {
protected:
    // The base SetUp may skip or fail fatally; returning early then avoids creating files and a
    // helper for a test that will not run.
    void SetUp() override {
        ProbeWindow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dir_ = makeTempDir();
        // The names contain a space, a '#' and CJK characters, so their URIs need percent-escaping
        // and the window must decode them back into paths.
        files_ = {dir_ / "a file.txt", dir_ / "中文 名#1.bin"};
        for (auto& f : files_) std::ofstream(f) << "x";
        // The third URI is not a file, and the expected paths list holds only the two files, so
        // non-file URIs must be left out of the drop.
        std::string uris = fileURI(files_[0]) + "\n" + fileURI(files_[1]) + "\nhttps://example.invalid/link";
        source_ = std::make_unique<Child>(std::vector<std::string>{selfExe()},
                                          std::map<std::string, std::string>{{"QV_SHELL_TEST_HELPER", "drag"},
                                                                             {"QV_DRAG_URIS", uris}},
                                          dir_, "drag");
        // The helper's stderr is printed if its window never appears.
        ASSERT_TRUE(eventually([] { return !windowsNamed("^qv-drag-source$").empty(); }, 10s))
            << source_->err();
    }
    // The helper is killed first, then the files are removed, and then the base class destroys the
    // window.
    void TearDown() override {
        source_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ProbeWindow::TearDown();
    }

    void dropAndCheck(double zoom) {
        onLoop([&] {
            // Zoom is set on the GTK thread before the drag; the window layer must report the drop
            // point in page pixels.
            webkit_web_view_set_zoom_level(win_->view(), zoom);
            return 0;
        });
        auto id = mainWindow("^Quorvel 安全终端$");
        ASSERT_TRUE(id);
        auto g = geometryOf(*id);
        size_t from = inboxSize();
        // The point is (300, 200) relative to the window.
        const int sx = g.x + 300, sy = g.y + 200;  // over the page's text field
        dragTo(sx, sy);
        {
            std::unique_lock lk(mu_);
            ASSERT_TRUE(cv_.wait_for(lk, 10s, [&] { return !drops_.empty(); })) << "no drop reported";
            auto d = drops_.back();
            // The expected point is the window-relative offset divided by zoom and truncated: at
            // zoom 1.5, (300, 200) becomes (200, 133).
            EXPECT_EQ(d.x, static_cast<int>((sx - g.x) / zoom));
            EXPECT_EQ(d.y, static_cast<int>((sy - g.y) / zoom));
            EXPECT_EQ(d.paths, (std::vector<std::string>{files_[0].string(), files_[1].string()}));
        }
        // The page saw the drag of files come and go once each (its drop hints), and never a
        // drop of its own: WebKit did not get its hands on the files.
        EXPECT_TRUE(waitFor([](const json& m) { return m.value("dom", "") == "dragleave"; }, 5s, from))
            << domEvents(from);
        // Waits a little longer after dragleave so that a late drop event would still be counted.
        std::this_thread::sleep_for(500ms);
        std::vector<json> dom;
        {
            std::lock_guard lk(mu_);
            for (size_t i = from; i < inbox_.size(); ++i)
                if (inbox_[i].contains("dom")) dom.push_back(inbox_[i]);
        }
        // Exactly two DOM events must arrive, one enter and one leave, and both must list Files
        // among their types.
        ASSERT_EQ(dom.size(), 2u) << domEvents(from);
        EXPECT_EQ(dom[0]["dom"], "dragenter");
        EXPECT_EQ(dom[1]["dom"], "dragleave");
        for (auto& d : dom) EXPECT_EQ(d["files"], true) << d.dump();
        EXPECT_EQ(currentURI(), "quorvel://app/index.html");
        // nothing was pasted into the text field under the drop point
        size_t asked = inboxSize();
        win_->send(json{{"cmd", "field"}}.dump());
        auto field = waitFor([](const json& m) { return m.contains("field"); }, 5s, asked);
        ASSERT_TRUE(field);
        EXPECT_EQ((*field)["field"], "");
    }

    fs::path dir_;
    std::vector<fs::path> files_;
    std::unique_ptr<Child> source_;
};

TEST_F(ProbeDrop, DroppedFilesGiveLocalPathsAndThePagePoint) { dropAndCheck(1.0); }

TEST_F(ProbeDrop, DropPointIsInPagePixelsWhenZoomed) { dropAndCheck(1.5); }

TEST_F(ProbeDrop, DragThatLeavesWithoutDroppingReportsNothing) {
    auto id = mainWindow("^Quorvel 安全终端$");
    ASSERT_TRUE(id);
    auto g = geometryOf(*id);
    size_t from = inboxSize();
    // The point (400, 300) inside the window is visited and left again before the release.
    dragOverAndBack(g.x + 400, g.y + 300);
    ASSERT_TRUE(waitFor([](const json& m) { return m.value("dom", "") == "dragleave"; }, 10s, from))
        << domEvents(from);
    // A second of quiet lets any late drop callback or extra DOM event arrive before counting.
    std::this_thread::sleep_for(1s);
    std::lock_guard lk(mu_);
    EXPECT_TRUE(drops_.empty());
    // Each comparison adds 0 or 1 to its count.
    size_t enters = 0, leaves = 0;
    for (size_t i = from; i < inbox_.size(); ++i) {
        enters += inbox_[i].value("dom", "") == "dragenter";
        leaves += inbox_[i].value("dom", "") == "dragleave";
    }
    EXPECT_EQ(enters, 1u);
    EXPECT_EQ(leaves, 1u);
}

TEST_F(ProbeDrop, FiledropEventReachesThePage) {
    onLoop([&] {
        // what the core does with a drop: one "filedrop" event with the point and the paths
        win_->onFileDrop([this](int x, int y, const std::vector<std::string>& paths) {
            // The handler is replaced on the GTK thread and emits from inside the drop callback;
            // the event must reach the page as a got message.
            win_->emit("filedrop", {{"x", x}, {"y", y}, {"paths", paths}});
        });
        return 0;
    });
    auto id = mainWindow("^Quorvel 安全终端$");
    ASSERT_TRUE(id);
    auto g = geometryOf(*id);
    size_t from = inboxSize();
    dragTo(g.x + 500, g.y + 400);
    auto ev = waitFor([](const json& m) { return m.contains("got") && m["got"].value("event", "") == "filedrop"; },
                      10s, from);
    ASSERT_TRUE(ev);
    // At zoom 1 the point is the window-relative offset (500, 400), and the link URI from the
    // helper does not appear in paths.
    json want = {{"x", 500}, {"y", 400}, {"paths", {files_[0].string(), files_[1].string()}}};
    EXPECT_EQ((*ev)["got"]["payload"], want);
}

// ---- dialogs and clipboard ---------------------------------------------------------------------------

TEST_F(ProbeWindow, FolderDialogCancelledGivesEmptyWithoutError) {
    auto dir = makeTempDir();
    // openDir blocks its caller until the dialog ends, so it runs on another thread while this one
    // drives the dialog with X input.
    auto res = std::async(std::launch::async, [&] {
        qv::DialogOptions o;
        o.title = "测试选择文件夹";
        o.startDir = dir.string();
        o.allowCreateDir = true;
        return win_->openDir(o);
    });
    ASSERT_TRUE(eventually([] { return !windowsNamed("^测试选择文件夹$").empty(); }, 15s)) << "no dialog";
    auto id = windowsNamed("^测试选择文件夹$").front();
    // Escape cancels the dialog; the expected result is success with an empty path, not an error.
    sh("xdotool windowfocus --sync " + id + " key --clearmodifiers Escape");
    ASSERT_EQ(res.wait_for(10s), std::future_status::ready);
    auto r = res.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "");
    fs::remove_all(dir);
}

TEST_F(ProbeWindow, OpenDialogGivesTheChosenFile) {
    auto dir = makeTempDir();
    auto key = dir / "id_test";  // no dot: a "*.*" filter must still show it
    std::ofstream(key) << "key";
    auto res = std::async(std::launch::async, [&] {
        qv::DialogOptions o;
        o.title = "测试选择私钥";
        o.startDir = dir.string();
        o.filters = {{"所有文件 (*.*)", "*.*"}};
        o.showHidden = true;
        return win_->openFile(o);
    });
    ASSERT_TRUE(eventually([] { return !windowsNamed("^测试选择私钥$").empty(); }, 15s)) << "no dialog";
    auto id = windowsNamed("^测试选择私钥$").front();
    std::this_thread::sleep_for(1s);  // the list fills asynchronously
    // type the name into the location field; Enter picks it
    sh("xdotool windowfocus --sync " + id + " key --clearmodifiers ctrl+l sleep 0.3 type --delay 30 'id_test'");
    // Return goes to the window that has focus, which is still the dialog after the typing.
    sh("sleep 0.5; xdotool key --clearmodifiers Return");
    ASSERT_EQ(res.wait_for(15s), std::future_status::ready);
    auto r = res.get();
    ASSERT_TRUE(r.ok()) << r.error();
    // The result is the full path of the chosen file.
    EXPECT_EQ(r.value(), key.string());
    fs::remove_all(dir);
}

TEST_F(ProbeWindow, ClosingTheWindowReleasesAWorkerWaitingOnADialog) {
    auto res = std::async(std::launch::async, [&] {
        qv::DialogOptions o;
        o.title = "测试关闭窗口";
        return win_->openFiles(o);
    });
    ASSERT_TRUE(eventually([] { return !windowsNamed("^测试关闭窗口$").empty(); }, 15s)) << "no dialog";
    onLoop([&] {
        // close runs while the worker is still waiting on the dialog.
        win_->close();
        return 0;
    });
    ASSERT_EQ(res.wait_for(5s), std::future_status::ready);
    auto r = res.get();
    ASSERT_FALSE(r.ok());
    // The waiting call ends with kErrClosed, not with a path or a cancel.
    EXPECT_EQ(r.error(), qv::gtk::kErrClosed);
    // and later calls answer at once instead of waiting for a loop that no longer serves them
    auto later = win_->clipboard();
    EXPECT_FALSE(later.ok());
    // The dialog window disappears together with the main window.
    EXPECT_TRUE(eventually([] { return windowsNamed("^测试关闭窗口$").empty(); }, 5s));
}

TEST_F(ProbeWindow, ClosingByTheUserRunsTheCloseHookOnceAndEndsTheBridge) {
    onLoop([&] {
        gtk_window_close(win_->window());  // what the close button does: a delete event
        return 0;
    });
    // GTK delivers the delete event from an idle callback, after gtk_window_close returns.
    EXPECT_TRUE(eventually([&] { return closeCalls_.load() >= 1; }, 5s));
    // Exactly once, checked after the wait.
    EXPECT_EQ(closeCalls_.load(), 1);
    EXPECT_TRUE(eventually([] { return !mainWindow("^Quorvel 安全终端$").has_value(); }, 5s));
    // The window's gate reports closed once the user has closed the window.
    EXPECT_TRUE(win_->gate().closed());
    // a background task emitting after the close neither blocks nor crashes
    win_->emit("term:closed", {{"id", "s1"}, {"reason", "程序退出"}});
    // setClipboard returns a failure at once and does not wait on the closed window.
    auto r = win_->setClipboard("late");
    EXPECT_FALSE(r.ok());
    onLoop([&] {
        win_->close();  // a second close (the shutdown path) is harmless
        return 0;
    });
    // The second close does not run the hook again.
    EXPECT_EQ(closeCalls_.load(), 1);
}

TEST_F(ProbeWindow, ClipboardTextTravelsBothWaysWithOtherPrograms) {
    auto dir = makeTempDir();
    const std::string mine = "复制 ssh-ed25519 AAAA\nline2\ttab";
    // setClipboard is called from the test thread, not from the GTK loop.
    auto set = win_->setClipboard(mine);
    ASSERT_TRUE(set.ok()) << set.error();
    {
        // A separate process reads the clipboard, so the text has to travel through the X
        // selection held by this process.
        Child reader({selfExe()}, {{"QV_SHELL_TEST_HELPER", "clipboard-read"}}, dir, "read");
        // wait yields a value only if the helper ended within 15 s. Its output has no trailing
        // newline, so it must equal mine byte for byte, newline and tab included.
        ASSERT_TRUE(reader.wait(15s));
        EXPECT_EQ(reader.out(), mine);
    }
    const std::string theirs = "粘贴 from another program";
    Child owner({selfExe()}, {{"QV_SHELL_TEST_HELPER", "clipboard-own"}, {"QV_CLIP_TEXT", theirs}}, dir, "own");
    // The helper prints owned after it has taken the clipboard, and only then does the window read
    // it.
    ASSERT_TRUE(eventually([&] { return owner.out().find("owned") != std::string::npos; }, 10s));
    auto got = win_->clipboard();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), theirs);
    fs::remove_all(dir);
}

// ---- the real program --------------------------------------------------------------------------------

class RealWindow : public ::testing::Test {
protected:
    // Points the program's home and the XDG data and cache directories into a fresh temp dir, and
    // removes the serve variable from the environment, so runs share no state with each other or
    // with the caller's setup.
    void SetUp() override {
        if (!XServer::ok()) GTEST_SKIP() << "no X server";
        root_ = makeTempDir();
        env_ = {{"QUORVEL_HOME", (root_ / "home").string()},
                {"XDG_DATA_HOME", (root_ / "xdg-data").string()},
                {"XDG_CACHE_HOME", (root_ / "xdg-cache").string()},
                {"QUORVEL_SERVE", "<unset>"}};
    }
    void TearDown() override {
        app_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Entries in extra override the defaults, and "<unset>" removes a variable through Child; the
    // program's output goes to its log files in root_.
    std::unique_ptr<Child> start(std::map<std::string, std::string> extra = {}) {
        auto env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        return std::make_unique<Child>(std::vector<std::string>{QV_BINARY_DIR "/quorvel"}, env, root_, "quorvel");
    }
    // Waits until the window is up and the page has painted in it (the bare window is one flat
    // colour).
    std::string waitForPaintedWindow(const std::string& shotName) {
        // Returns an empty id when no large window showed up within 20 s. Failures are recorded
        // with EXPECT, so the caller decides whether to stop.
        std::string id;
        EXPECT_TRUE(eventually([&] {
            auto w = mainWindow("^Quorvel 安全终端$");
            if (w) id = *w;
            return w.has_value();
        }))
            << app_->err();
        if (id.empty()) return id;
        EXPECT_TRUE(waitForPainted(id, artifacts() / shotName)) << "the window stayed blank; " << app_->err();
        return id;
    }
    // Takes the geometry once, then retakes the screenshot for up to 30 s until the grey deviation
    // over the window area exceeds 0.02, meaning the area is no longer one flat colour. The last
    // shot stays under test-artifacts.
    bool waitForPainted(const std::string& id, const fs::path& shot) {
        auto g = geometryOf(id);
        return eventually([&] { return screenshot(shot) && pixelDeviation(shot, cropOf(g.w, g.h, g.x, g.y)) > 0.02; },
                          30s);
    }

    fs::path root_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> app_;
};

TEST_F(RealWindow, OpensTitledSizedWindowWithIconAndPaintedPage) {
    app_ = start();
    auto id = waitForPaintedWindow("window-first-start.png");
    ASSERT_FALSE(id.empty());
    // trim removes the newline that xdotool prints after the name.
    EXPECT_EQ(trim(sh("xdotool getwindowname " + id).out), "Quorvel 安全终端");
    // No window manager runs on this X server, so "maximised" is a request nobody carries out and
    // the window keeps its default size.
    auto g = geometryOf(id);
    EXPECT_EQ(g.w, 1200);
    EXPECT_EQ(g.h, 740);
    auto hints = sh("xprop -id " + id + " WM_NORMAL_HINTS WM_CLASS").out;
    // xprop prints the minimum size from WM_NORMAL_HINTS and the class strings in double quotes.
    EXPECT_NE(hints.find("minimum size: 900 by 560"), std::string::npos) << hints;
    EXPECT_NE(hints.find("\"quorvel\""), std::string::npos) << hints;  // matches the .desktop file
    // The icon list: each entry is width, height, then width*height ARGB pixels. Every size must be
    // there and show the mark: the accent rim, and (where it is big enough) the light underscore.
    auto icon = sh("xprop -len 16000000 -id " + id + " -f _NET_WM_ICON 32c ' = $0+\\n' _NET_WM_ICON").out;
    std::vector<uint32_t> v;
    // Reads one number after the '=' and after each comma. strtoul skips the leading spaces, and
    // the loop stops when it reads nothing, as it does at the trailing newline.
    for (const char* c = std::strchr(icon.c_str(), '='); c && *c;) {
        char* end = nullptr;
        unsigned long n = std::strtoul(c + 1, &end, 10);
        if (end == c + 1) break;
        v.push_back(static_cast<uint32_t>(n));
        c = end;  // at the comma, or the end
    }
    std::map<int, std::vector<uint32_t>> sizes;
    // Walks the entries, each a square width and height followed by w*h pixels, so a 16 px entry
    // takes 2 + 256 values. It stops at a zero, non-square or truncated entry.
    for (size_t i = 0; i + 2 <= v.size();) {
        size_t w = v[i], h = v[i + 1];
        if (w == 0 || w != h || i + 2 + w * h > v.size()) break;
        sizes[static_cast<int>(w)].assign(v.begin() + i + 2, v.begin() + i + 2 + w * h);
        i += 2 + w * h;
    }
    // Every listed size must be present, and each pixel value is compared exactly, with full
    // alpha.
    for (int s : {256, 128, 64, 48, 32, 16}) {
        ASSERT_TRUE(sizes.count(s)) << "no " << s << " px icon";
        auto& px = sizes[s];
        EXPECT_NE(std::find(px.begin(), px.end(), 0xFF13161Bu), px.end()) << s << " px: no dark face";
        if (s >= 32) {
            EXPECT_NE(std::find(px.begin(), px.end(), 0xFF36B37Eu), px.end()) << s << " px: no accent";
            EXPECT_NE(std::find(px.begin(), px.end(), 0xFFD8DDE5u), px.end()) << s << " px: no light underscore";
        }
    }
    // a new process starts with no vault written
    EXPECT_FALSE(fs::exists(root_ / "home" / "vault.dat"));
}

TEST_F(RealWindow, SigtermClosesTheWindowThroughShutdownAndExitsZero) {
    app_ = start();
    waitForPaintedWindow("window-before-sigterm.png");
    app_->signal(SIGTERM);
    // wait yields the exit code, so a death by signal shows as 128 plus the signal number and
    // fails the zero check.
    auto rc = app_->wait(20s);
    ASSERT_TRUE(rc) << "still running after SIGTERM";
    EXPECT_EQ(*rc, 0) << app_->err();
}

TEST_F(RealWindow, StartWithoutUsableDisplayFailsWithOneLine) {
    // "<unset>" removes DISPLAY entirely, while ":1999" names a display that has no server.
    for (const char* display : {"<unset>", ":1999"}) {
        // WAYLAND_DISPLAY is removed too, so neither kind of display is available. Assigning app_
        // destroys the previous Child, which kills and reaps it if it is still running.
        app_ = start({{"DISPLAY", display}, {"WAYLAND_DISPLAY", "<unset>"}});
        auto rc = app_->wait(20s);
        ASSERT_TRUE(rc) << display;
        EXPECT_EQ(*rc, 1) << display;
        auto e = app_->err();
        // stderr must start with the failure prefix and contain exactly one newline, so the error
        // is a single line.
        EXPECT_EQ(e.rfind("启动失败: ", 0), 0u) << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    }
}

TEST_F(RealWindow, DroppedFilesReachThePageOfTheRealProgram) {
    app_ = start();
    auto id = waitForPaintedWindow("window-before-drop.png");
    ASSERT_FALSE(id.empty());
    auto g = geometryOf(id);
    // create the vault through the first-use screen so that the main layout is up
    sh("xdotool windowfocus --sync " + id + " sleep 0.3 type --delay 20 'Correct-Horse-42'");
    // Tab moves to the second field, where the same passphrase is typed again, and Return submits
    // the form.
    sh("xdotool key --clearmodifiers Tab sleep 0.2 type --delay 20 'Correct-Horse-42'");
    sh("xdotool key --clearmodifiers Return");
    // The vault file appearing in the temp home shows that the first-use screen accepted the
    // input.
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "home" / "vault.dat"); }, 30s)) << app_->err();
    // A pause lets the main layout settle before the reference shot is taken.
    std::this_thread::sleep_for(2s);
    // The main layout is up with nothing open: a drop gives the "err" toast that asks for the
    // file panel, in the top right corner with the danger colour on its left edge.
    auto before = artifacts() / "window-main-before-drop.png";
    ASSERT_TRUE(waitForPainted(id, before));
    // The corner region is 480x160 at the window's top right, starting 30 px below its top edge.
    std::string corner = cropOf(480, 160, g.x + g.w - 480, g.y + 30);
    // There must be zero matching pixels before the drop, so any match found later comes from the
    // drop.
    ASSERT_EQ(colourShare(before, corner, "#e5534b"), 0) << "a toast is up already";

    auto dir = makeTempDir();
    std::ofstream(dir / "one.txt") << "1";
    Child source({selfExe()}, {{"QV_SHELL_TEST_HELPER", "drag"}, {"QV_DRAG_URIS", fileURI(dir / "one.txt")}}, dir,
                 "drag");
    ASSERT_TRUE(eventually([] { return !windowsNamed("^qv-drag-source$").empty(); }, 10s));
    dragTo(g.x + 600, g.y + 400);
    auto after = artifacts() / "window-main-after-drop.png";
    // The toast counts as shown once more than 0.05% of the corner matches, which means at least
    // 39 of its 76,800 pixels.
    EXPECT_TRUE(eventually([&] { return screenshot(after) && colourShare(after, corner, "#e5534b") > 0.0005; }, 8s))
        << "no toast; program output:\n"
        << app_->out() << app_->err();
    EXPECT_EQ(trim(sh("xdotool getwindowname " + id).out), "Quorvel 安全终端");
    // wait(0ms) polls once, and nullopt means the program is still running after the drop.
    EXPECT_FALSE(app_->wait(0ms)) << "the program ended: " << app_->err();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
