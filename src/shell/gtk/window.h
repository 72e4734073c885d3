// The desktop shell on Linux: one GTK window with a WebKitGTK view showing the page laid into the
// executable, and the desktop services (dialogs, clipboard, web addresses) on their own.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace qv {

class App;

// Opens the window, runs app.startup with it and the GTK loop until the window is closed (or the
// process gets SIGINT/SIGTERM), then runs app.shutdown and gives 0. Without a usable display it
// writes "启动失败: " and the reason to standard error and gives 1. Runs on the main thread, once
// per process.
int runWindow(App& app);

// Dialogs, clipboard and web addresses for browser mode, with a GTK loop on a thread of its own;
// emit() and onFileDrop() do nothing. nullptr when no display can be opened. At most one per
// process, and never together with runWindow.
std::unique_ptr<Shell> makeGtkDesktop();

}  // namespace qv
