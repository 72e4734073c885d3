// One live terminal session: its SSH connection, the shell's channel, the character set state and
// the background tasks that carry output to the page, notice the shell's end and probe the server.
//
// Ownership: the session owns its connection (and through it every channel, the SFTP one
// included). Every way a session ends goes through close(), which runs its work once.
//
// Locks: `mu` guards closed, enc, pend and sftpCli. close() must not be entered while holding
// App::smu or `mu`: it takes both itself, one after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytechannel.h"
#include "common/result.h"

namespace qv::sftp {
class Client;
}

namespace qv::ssh {
class Connection;
class Channel;
}  // namespace qv::ssh

namespace qv {

class App;

// Character set labels of a terminal.
inline constexpr const char* kCharsetUtf8 = "utf-8";
inline constexpr const char* kCharsetGbk = "gbk";

class Session : public std::enable_shared_from_this<Session> {
public:
    // How much decoded output may wait for the page's acknowledgement before the reader stops
    // reading the channel; the SSH window then holds the server back. 1 MiB keeps `cat` of a big
    // file fast (several events in flight) while bounding what the page has yet to draw, so that
    // Ctrl+C after `yes` shows within a fraction of a second.
    static constexpr int64_t kMaxUnacked = 1 << 20;
    // One read of the shell's output makes at most one event of at most this many bytes.
    static constexpr std::size_t kReadChunk = 32768;

    struct Params {
        std::string id, hostId, name, addr, user, enc;
        std::shared_ptr<ssh::Connection> client;
        std::shared_ptr<ssh::Channel> shell;
        int64_t keepAliveSec = 0;
    };
    Session(App& app, Params p);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the reader, the waiter and (keepAliveSec > 0) the keep-alive. Called once, after the
    // session is in App::sessions.
    void start();

    // Ends the session once: SFTP client and channels closed, connection closed, removed from
    // App::sessions, "断开" logged with the duration, "term:closed" emitted. Later calls do
    // nothing. Any thread, holding neither App::smu nor `mu`.
    void close(const std::string& reason);

    // Writes the user's input to the shell (converted by the session's character set).
    Result<void> write(const std::string& text);
    // Sends a window change (columns, rows).
    Result<void> resize(int cols, int rows);

    // Opens a further session channel on this connection running the subsystem `name`
    // (for instance "sftp") as a byte stream. read() from one thread and write() from several
    // are safe; close() wakes a blocked read(). The channel keeps a large receive window (about
    // 16 MiB) so that many pipelined replies can be in flight. The stream ends (read gives an
    // error) when the session closes. Call without holding `mu`... except that the SFTP panel
    // opens its client under `mu` on purpose (no new client once `closed` is set): this call
    // takes no session lock, so that is safe.
    Result<std::unique_ptr<ByteChannel>> openSubsystem(const std::string& name);

    // Runs one command in a new channel without a pseudo-terminal and returns its standard
    // output and standard error together. `error` is set when the command exited non-zero or the
    // channel failed (its text then names why); the output collected so far is returned with it.
    struct CmdResult {
        std::string output;
        std::optional<std::string> error;
    };
    CmdResult runCmd(const std::string& command);

    // The page acknowledged `bytes` bytes of this session's output.
    void ack(int64_t bytes);

    // --- the character set conversion (thread-safe; see charset.h for the codec) ---
    // One piece of shell output for the page: converted for "gbk", copied otherwise.
    std::string decode(const std::string& data);
    // Text typed in the terminal, for the shell.
    std::string encodeInput(const std::string& text);
    // "gbk" exactly selects GB18030, anything else UTF-8; drops a held-back partial sequence.
    void switchEncoding(const std::string& enc);

    // --- fields, fixed at creation ---
    const std::string id, hostId, name, addr, user;
    const std::chrono::steady_clock::time_point started;
    App& app;
    const std::shared_ptr<ssh::Connection> client;
    const std::shared_ptr<ssh::Channel> sess;  // the shell's channel

    // --- guarded by mu ---
    std::mutex mu;
    std::string enc;
    std::string pend;  // at most 3 bytes: the start of a GB18030 sequence cut by a read
    bool closed = false;
    // The SFTP panel's client, opened on first use under `mu` (after checking `closed`).
    // close() takes it out under `mu` and closes it with sftp::closeClient() outside the lock.
    std::shared_ptr<sftp::Client> sftpCli;

private:
    void readLoop();
    void waitLoop();
    void keepAliveLoop(std::chrono::seconds interval);

    const int64_t keepAliveSec_;
    std::thread reader_, waiter_, keeper_;

    // Flow control: decoded bytes emitted and not yet acknowledged by the page.
    std::mutex flowMu_;
    std::condition_variable flowCv_;
    int64_t unacked_ = 0;
    bool stopping_ = false;  // under flowMu_: wakes the reader and the keep-alive on close
};

// How long one keep-alive probe waits for the server's answer, and how many unanswered probes in
// a row end the session. Tests shorten the wait; the program keeps 15 s.
extern std::chrono::milliseconds gKeepAliveReplyWait;
inline constexpr int kKeepAliveMaxMisses = 3;

// Waits until every background task of every session has ended (they end on their own shortly
// after their session closed); false on time-out. For an orderly exit and for tests.
bool waitSessionTasks(std::chrono::milliseconds timeout);

// "0s", "9s", "1m0s", "4m30s", "1h0m5s": the time since `started`, rounded to whole seconds
// (halves up).
std::string formatDuration(std::chrono::steady_clock::duration d);

}  // namespace qv
