// The one table of the page's operations: name -> JSON arguments -> JSON result or error text.
// Both shells (window and browser mode) carry calls here; neither knows any operation by name.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qv {

class App;

// Runs one call on the calling thread. `args` is the array of arguments in call order (a
// missing argument, or a missing key of a record argument, is the zero value). An unknown
// operation or arguments of the wrong type answer an error sentence; nothing throws.
// The result is `null` for operations without a value.
Result<json> invoke(App& app, std::string_view op, const json& args);

// Every operation name, in table order.
const std::vector<std::string>& operationNames();

// Runs calls on worker threads so that a blocking operation (a dial of up to 32 s, a modal
// dialog, an SFTP exchange) never holds up the toolkit's loop or another call. Threads are
// started as calls need them, up to `maxThreads`; further calls wait in a queue of at most
// `maxQueued`, beyond which submit() refuses (the caller answers with an error) so that a
// client flooding calls cannot grow memory without bound.
class CallRunner {
public:
    explicit CallRunner(std::size_t maxThreads = 32, std::size_t maxQueued = 4096);
    ~CallRunner();  // waits for running calls to finish
    CallRunner(const CallRunner&) = delete;
    CallRunner& operator=(const CallRunner&) = delete;

    bool submit(std::function<void()> job);

private:
    void worker();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t maxThreads_, maxQueued_;
    bool stop_ = false;
};

// One message from the page, parsed but not acted on.
struct ParsedMessage {
    enum class Kind { Invalid, Call, Ack } kind = Kind::Invalid;
    json id;           // Call, and Invalid when the message carried a usable id (else null)
    std::string op;    // Call
    json args;         // Call: the arguments array (or whatever the page sent there)
    std::string sid;   // Ack
    int64_t bytes = 0; // Ack
    std::string error; // Invalid with an id: the sentence to answer
};
ParsedMessage parseMessage(std::string_view text);

// Handles one text message from the page, the same for both transports:
//   {"id": N, "op": "Status", "args": [...]}  a call; it runs on `runner` and its reply,
//        {"id": N, "result": VALUE} or {"id": N, "error": "TEXT"}, is handed to `reply` as JSON text
//        (on a worker thread, in completion order);
//   {"ack": "<session id>", "n": BYTES}  the page's terminal has processed BYTES bytes of that
//        session's output (flow control; no reply).
// A malformed message gets an error reply when it carries a usable id, and is dropped otherwise.
void handleMessage(App& app, CallRunner& runner, std::string_view text, std::function<void(std::string)> reply);

// The text form of an event as both transports deliver it: {"event": NAME, "payload": VALUE}.
std::string eventMessage(const std::string& name, const json& payload);

}  // namespace qv
