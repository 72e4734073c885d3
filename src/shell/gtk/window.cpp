#include "shell/gtk/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "shell/gtk/desktop.h"
#include "shell/gtk/loop_gate.h"
#include "shell/gtk/web_window.h"

namespace qv {

namespace {

std::string displayFailure() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    bool none = (!x || !*x) && (!w || !*w);
    if (none) return "没有可用的图形显示（DISPLAY 与 WAYLAND_DISPLAY 均未设置）";
    std::string which = (x && *x) ? x : w;
    return "无法连接图形显示 " + which;
}

std::string userDir(const char* base) { return std::string(base) + "/Quorvel/webview"; }

}  // namespace

int runWindow(App& app) {
    g_set_prgname("quorvel");  // WM_CLASS, matching StartupWMClass in quorvel.desktop
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "启动失败: %s\n", displayFailure().c_str());
        return 1;
    }
    g_set_application_name("Quorvel 安全终端");

    auto runner = std::make_unique<CallRunner>();
    CallRunner* calls = runner.get();
    gtk::WindowOptions o;
    o.onMessage = [&app, calls](std::string text, std::function<void(std::string)> reply) {
        handleMessage(app, *calls, text, std::move(reply));
    };
    o.onClose = [] { gtk_main_quit(); };
    o.webDataDir = userDir(g_get_user_data_dir());
    o.webCacheDir = userDir(g_get_user_cache_dir());

    // Never freed: the core keeps this pointer (App::ctx) and its background tasks may emit
    // through it until the process ends; once closed, the window drops what they send.
    static gtk::WebWindow* window = nullptr;
    window = new gtk::WebWindow(std::move(o));

    // SIGINT / SIGTERM close the window like the user would, so the shutdown hook still runs.
    auto onSignal = [](gpointer) -> gboolean {
        window->close();
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, onSignal, nullptr);
    g_unix_signal_add(SIGTERM, onSignal, nullptr);

    app.startup(window);
    window->show();
    gtk_main();
    window->close();
    app.shutdown();
    runner.reset();  // waits for calls still running; none can be stuck on a dialog any more
    return 0;
}

namespace {

// Browser mode's desktop: a GTK loop on its own thread serving dialogs and the clipboard.
class GtkDesktop final : public Shell {
public:
    GtkDesktop() : services_(gate_, [] { return static_cast<GtkWindow*>(nullptr); }) {}

    ~GtkDesktop() override {
        if (!thread_.joinable()) return;
        gate_.post([this] {
            gate_.close();
            services_.cancelDialogs();
            gtk_main_quit();
        });
        thread_.join();
    }

    bool start() {
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] {
            g_set_prgname("quorvel");
            if (!gtk_init_check(nullptr, nullptr)) {
                gate_.close();
                started.set_value(false);
                return;
            }
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
            // Tell the caller only once the loop runs, so the first call finds it running.
            g_idle_add_full(
                G_PRIORITY_HIGH,
                [](gpointer p) -> gboolean {
                    static_cast<std::promise<bool>*>(p)->set_value(true);
                    return G_SOURCE_REMOVE;
                },
                &started, nullptr);
            gtk_main();
        });
        bool ok = ready.get();
        if (!ok) thread_.join();
        return ok;
    }

    void emit(const std::string&, const json&) override {}
    void onFileDrop(DropHandler) override {}
    Result<std::string> openFile(const DialogOptions& o) override { return services_.openFile(o); }
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override { return services_.openFiles(o); }
    Result<std::string> openDir(const DialogOptions& o) override { return services_.openDir(o); }
    Result<std::string> saveFile(const DialogOptions& o) override { return services_.saveFile(o); }
    Result<void> setClipboard(const std::string& text) override { return services_.setClipboard(text); }
    Result<std::string> clipboard() override { return services_.clipboard(); }
    void openURL(const std::string& url) override { services_.openURL(url); }

private:
    gtk::LoopGate gate_;
    gtk::DesktopServices services_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Shell> makeGtkDesktop() {
    auto d = std::make_unique<GtkDesktop>();
    if (!d->start()) return nullptr;
    return d;
}

}  // namespace qv
