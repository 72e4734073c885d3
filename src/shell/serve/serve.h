// Browser mode: the page served over HTTP on a loopback address, its bridge over a WebSocket.
// Scripts and tests drive the program through this interface, so its rules are fixed:
//   - listens on QUORVEL_SERVE's "ADDRESS:PORT" (loopback only; PORT 0 picks a free port);
//   - prints exactly one line, "http://ADDRESS:PORT/#token=TOKEN", with the real port;
//   - GET / and /assets/... give the page; a request under any other Host than ours gets 403;
//   - the bridge is the WebSocket at /bridge?token=TOKEN, refused (403) on a wrong or missing
//     token or a foreign Origin; text frames of JSON as handleMessage (app/bridge.h) reads them;
//   - SIGINT or SIGTERM runs App::shutdown and ends with 0.
#pragma once

#include <string>

namespace qv {

class App;
class Shell;

// Runs browser mode until SIGINT/SIGTERM; returns the process exit code. On a start failure
// (address not loopback, bad port, QUORVEL_TOKEN shorter than 32 characters, the address cannot
// be bound) it writes "启动失败: " + the reason to standard error and returns 1 without starting
// the App. The token comes from QUORVEL_TOKEN or is drawn fresh.
// `desktop` (may be null) lends its dialogs, clipboard and default browser; it must outlive the
// process's use of the App. Call once per process: the App keeps the Shell it was started with.
int runServe(App& app, const std::string& listenSpec, Shell* desktop);

}  // namespace qv
