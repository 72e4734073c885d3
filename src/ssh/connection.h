// The one owner of a libssh connection.
//
// libssh sessions are not thread-safe, so after the dial one I/O thread per connection is the
// only code that calls libssh on it. It polls the socket and a wake-up eventfd; other threads hand
// it work (open a channel, send a request, queue bytes to write) and wait for the result. Channel
// output is moved into per-channel queues that reader threads drain. Nothing here knows about the
// page, the vault or the terminal.
//
// Errors are texts that carry a fixed phrase per cause, detected from errno, resolver codes and
// libssh's state: "connection refused", "no route to host", "i/o timeout", "deadline exceeded",
// "no such host", "unable to authenticate". One mapping (friendlyDialErr) turns them into the
// user's sentence.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytechannel.h"
#include "common/result.h"
#include "common/secure.h"

namespace qv::ssh {

class Connection;

// The server's host key as offered during the key exchange.
struct HostKey {
    std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string base64;  // standard Base64 (padded) of the wire encoding
    std::string finger;  // "SHA256:" + unpadded Base64 of its SHA-256
};

struct DialSpec {
    std::string host;  // name or address literal, no brackets
    int port = 22;
    std::string user;
    // Authentication, tried in this order when set: public key with `key` (borrowed; must outlive
    // dial()); password, then keyboard-interactive answering every prompt with `password`.
    ssh_key key = nullptr;
    const SecureBytes* password = nullptr;
    // Called with the server's key after the key exchange; an error refuses the key and ends the
    // dial with exactly that error text.
    std::function<Result<void>(const HostKey&)> checkHostKey;
    // Called with each pre-login banner message, whole, in arrival order.
    std::function<void(const std::string&)> onBanner;
    std::chrono::milliseconds connectTimeout{12000};
    // Counted from the moment the TCP connection stands: version exchange, key exchange and login.
    std::chrono::milliseconds handshakeTimeout{20000};
};

// How a channel's queue of received bytes is filled.
enum class Inflow {
    // Bytes are taken from libssh only while the queue holds less than `cap`; beyond that they
    // stay in libssh and the SSH window (about 1.2 MiB) holds the server back.
    Bounded,
    // Every byte is taken at once and the receive window is kept near kWideWindow, so that many
    // pipelined replies can be in flight (SFTP). The window bounds the queue.
    Wide,
};

// How a channel ended.
struct ChannelEnd {
    bool exited = false;       // an exit status arrived
    int status = -1;           // its value
    std::string signal;        // set when the process was killed by a signal
    std::optional<std::string> error;  // connection or channel failure, or no exit status at all
};

// One session channel. Created by Connection::openSession(); shared between the I/O thread and
// user threads. read() from one thread, write() from any number; requests block the caller until
// the server answers.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    static constexpr uint32_t kWideWindow = 16u << 20;

    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Requests; each blocks until answered, refused or the connection fails.
    //
    // libssh 0.10 has no call that sends terminal modes: its "pty-req" carries an empty mode list
    // and zero pixel sizes (as does its "window-change"), and channel requests cannot be built by
    // hand through its public interface. The server's defaults apply instead; for OpenSSH on
    // Linux those are the kernel's pty defaults, which have ECHO on (the one mode the terminal
    // relies on); the line speeds (115200 asked) only matter to programs that pace output.
    Result<void> requestPty(const std::string& term, int cols, int rows);
    Result<void> requestShell();
    Result<void> requestExec(const std::string& command);
    Result<void> requestSubsystem(const std::string& name);
    Result<void> windowChange(int cols, int rows);

    // Blocks until at least one byte arrived; 0 at the end of the output; an error when the
    // channel or the connection broke or the channel was closed locally.
    Result<std::size_t> read(uint8_t* buf, std::size_t n);
    // Hands all bytes to the connection (in one piece relative to other writers) and waits until
    // libssh has taken them, as the server's window allows.
    Result<void> write(const uint8_t* buf, std::size_t n);
    // Blocks until the channel has ended (exit status, close or a failure).
    ChannelEnd waitEnd();
    // Closes the channel (idempotent); blocked readers and writers wake with an error.
    void close();
    // Bytes received and not yet read.
    std::size_t queued();

private:
    friend class Connection;
    friend struct ChannelHooks;
    Channel(std::shared_ptr<Connection> conn, Inflow inflow, std::size_t cap, bool withStderr);

    // Queues a request and waits. `step` runs on the I/O thread and is called again after every
    // poll round while it returns SSH_AGAIN.
    Result<void> request(const char* what, std::function<int(ssh_channel)> step);

    std::shared_ptr<Connection> conn_;
    const Inflow inflow_;
    const std::size_t cap_;
    const bool withStderr_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> in_;  // received chunks
    std::size_t inFront_ = 0;     // bytes already read from in_.front()
    std::size_t inBytes_ = 0;
    bool eof_ = false;
    std::string out_;             // queued bytes to write
    uint64_t outQueued_ = 0;      // total bytes ever queued / handed to libssh
    uint64_t outDone_ = 0;
    std::mutex writeMu_;          // one writer at a time, so each write is contiguous
    bool ended_ = false;
    ChannelEnd end_;
    bool closing_ = false;        // close() requested; the I/O thread closes the libssh channel

    // I/O thread only.
    ssh_channel ch_ = nullptr;
    struct ssh_channel_callbacks_struct cb_{};
    uint64_t wideReceived_ = 0;   // Wide: bytes since the window was last topped up
    bool takeAll_ = false;        // the data callback ignores the cap (during a window top-up)
    bool heldBack_ = false;       // libssh holds bytes the callback refused (queue was full)
    bool exitSeen_ = false;
    int exitStatus_ = -1;
    std::string exitSignal_;
};

// An answered probe or the reason none can be sent.
enum class ProbeOutcome { Answered, Pending, Failed };

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Opens TCP, runs the handshake and the login under the deadlines of `spec`, then starts the
    // I/O thread. The error text is the host key check's own text when it refused the key.
    static Result<std::shared_ptr<Connection>> dial(const DialSpec& spec);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The server's identification string without its line end, e.g. "SSH-2.0-OpenSSH_9.2p1 ...".
    const std::string& serverIdent() const { return ident_; }

    // Opens a session channel. Bounded channels keep at most `cap` received bytes queued. The
    // error stream is discarded unless `withStderr`, which merges it into the output.
    Result<std::shared_ptr<Channel>> openSession(Inflow inflow = Inflow::Bounded, std::size_t cap = 256 * 1024,
                                                 bool withStderr = false);

    // Sends a "keepalive@openssh.com" global request with want-reply set. Returns a probe number;
    // probeState() says whether the server has answered since (see the .cpp for how that is
    // learnt with libssh 0.10), or an error when the request could not be sent.
    Result<uint64_t> probe();
    ProbeOutcome probeState(uint64_t probe);
    // Waits up to `timeout` for the server to answer probe number `probe`; true when it did.
    bool waitProbe(uint64_t probe, std::chrono::milliseconds timeout);

    // Closes every channel and the connection (idempotent); everything blocked on them wakes with
    // an error. Waits for the I/O thread unless called on it.
    void close();
    bool alive() const { return !dead_.load(); }
    // Why the connection failed (empty while alive or after a local close).
    std::string failure();

    // For tests: the I/O thread's id and the socket.
    int fd() const { return fd_; }

private:
    friend class Channel;
    Connection() = default;

    Result<void> handshake(const DialSpec& spec, std::chrono::steady_clock::time_point deadline);
    Result<void> authenticate(const DialSpec& spec, std::chrono::steady_clock::time_point deadline);
    void startIo();
    void closeSession();  // frees the libssh session and its socket
    void ioLoop();
    void serviceChannels();
    void failAll(const std::string& why);
    void checkProbe();
    // Runs `job` on the I/O thread; false when the connection is already gone.
    bool post(std::function<void()> job);
    void wake();

    ssh_session s_ = nullptr;
    int fd_ = -1;
    bool fdOwnedByLib_ = false;  // libssh closes the socket from the first ssh_connect on
    std::mutex closeMu_;
    std::atomic<uint64_t> pokes_{0};  // wake-ups requested; a poll inside libssh may eat the eventfd's
    int efd_ = -1;
    std::string ident_;

    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::shared_ptr<Channel>> channels_;  // I/O thread, but added through jobs
    std::atomic<bool> dead_{false};
    bool stop_ = false;
    std::string failure_;
    std::thread io_;

    // I/O thread only: requests awaiting SSH_AGAIN to clear.
    std::vector<std::function<bool()>> again_;
    ssh_event event_ = nullptr;

    // Probes (under mu_): number of the last probe sent, libssh's count of received packets when
    // it was sent, and the number of the last probe known answered.
    uint64_t probeSeq_ = 0, probeAnswered_ = 0, probeRecvMark_ = 0;
    bool probeOutstanding_ = false;
    std::condition_variable probeCv_;
    struct ssh_counter_struct recvCounter_{};  // written by libssh on the I/O thread
};

// A Wide channel running a subsystem, as a ByteChannel for the SFTP client.
std::unique_ptr<ByteChannel> byteChannel(std::shared_ptr<Channel> ch);

// Counts of live I/O threads and connections (for leak tests).
int liveConnections();

}  // namespace qv::ssh
