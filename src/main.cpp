// Process start: the application object, then the window, or browser mode when QUORVEL_SERVE names
// a loopback address to listen on.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "shell/gtk/window.h"
#include "shell/serve/serve.h"

namespace {

// The vault key and the decrypted vault live in this process's memory: no core dumps, and no
// attaching by other processes of the same user.
void hardenProcess() {
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace

int main() {
    hardenProcess();
    std::setlocale(LC_ALL, "");
    qv::App app;

    if (const char* serve = std::getenv("QUORVEL_SERVE"); serve != nullptr && *serve != '\0') {
        std::unique_ptr<qv::Shell> desktop = haveDisplay() ? qv::makeGtkDesktop() : nullptr;
        return qv::runServe(app, serve, desktop.get());
    }
    return qv::runWindow(app);
}
