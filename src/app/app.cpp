#include "app/app.h"

#include <ctime>
#include <thread>

#include "app/session_hooks.h"

namespace qv {

const char* const kErrLocked = "已锁定，请先解锁";
const char* const kErrWrongMaster = "主密码错误";
const char* const kVersion = "1.0.1";

App::App()
    : clock([] { return static_cast<int64_t>(std::time(nullptr)); }),
      sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

App::~App() = default;

void App::startup(Shell* shell) {
    ctx = shell;
    if (!emitFn && shell != nullptr) {
        emitFn = [shell](const std::string& name, const json& payload) { shell->emit(name, payload); };
    }
    if (shell != nullptr) {
        shell->onFileDrop([this](int x, int y, const std::vector<std::string>& paths) {
            json p = json::object();
            p["x"] = x;
            p["y"] = y;
            p["paths"] = paths;
            emit("filedrop", p);
        });
    }
}

void App::shutdown() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lk(smu);
        for (auto& [id, s] : sessions) live.push_back(s);
    }
    // Closing takes smu itself, so it runs on the snapshot with no lock held.
    for (auto& s : live) closeSession(s, "程序退出");
    // Transfers end with their session; give their threads a moment to log the end and leave the
    // table, since they refer to this App and the process is about to go.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lk(smu);
            if (xfers.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard lk(mu);
    flushLocked();
}

void App::emit(const std::string& name, const json& payload) {
    if (emitFn) emitFn(name, payload);
}

StatusInfo App::Status() {
    std::lock_guard lk(mu);
    StatusInfo s;
    s.exists = vaultExists();
    s.unlocked = data != nullptr;
    s.path = vaultPath();
    s.version = kVersion;
    return s;
}

}  // namespace qv
