#include "ssh/connection.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/base64.h"

namespace qv::ssh {

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int> gLive{0};

int msLeft(Clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (d <= 0) return 0;
    return d > INT_MAX ? INT_MAX : static_cast<int>(d);
}

// The fixed phrase for a connect() failure; friendlyDialErr keys on these.
std::string connectErrText(int e) {
    switch (e) {
        case ECONNREFUSED: return "connection refused";
        case EHOSTUNREACH:
        case ENETUNREACH: return "no route to host";
        case ETIMEDOUT: return "i/o timeout";
        default: return std::strerror(e);
    }
}

std::string bracketed(const std::string& host, int port) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

Result<int> tcpConnect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string target = bracketed(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string portStr = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), portStr.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_AGAIN)
            return err("dial tcp: lookup " + host + ": no such host");
        return err("dial tcp: lookup " + host + ": " + gai_strerror(rc));
    }
    std::string last = "no address";
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int e = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            e = errno;
            if (e == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int n;
                do {
                    n = ::poll(&p, 1, msLeft(deadline));
                } while (n < 0 && errno == EINTR);
                if (n == 0) {
                    ::close(fd);
                    freeaddrinfo(res);
                    return err("dial tcp " + target + ": i/o timeout");
                }
                socklen_t len = sizeof e;
                if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
            }
        }
        if (e == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            freeaddrinfo(res);
            return fd;
        }
        ::close(fd);
        last = connectErrText(e);
        if (msLeft(deadline) == 0) {
            last = "i/o timeout";
            break;
        }
    }
    freeaddrinfo(res);
    return err("dial tcp " + target + ": " + last);
}

// Texts that can carry bytes chosen by the server (its version line, quoted in libssh's errors)
// reach the page; control characters in them become "?".
std::string printable(std::string t) {
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return t;
}

std::string sessionError(ssh_session s, const char* what) {
    const char* e = ssh_get_error(s);
    std::string t = (e != nullptr && *e != '\0') ? e : "connection lost";
    return std::string(what) + ": " + printable(t);
}

// Waits until the socket can make progress for libssh, or the deadline passes.
bool waitIo(ssh_session s, int fd, Clock::time_point deadline) {
    short ev = POLLIN;
    if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) ev |= POLLOUT;
    pollfd p{fd, ev, 0};
    for (;;) {
        int left = msLeft(deadline);
        if (left == 0) return false;
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        return n != 0;
    }
}

// --- pre-login banners --------------------------------------------------------------------
// libssh 0.10 keeps only the latest SSH_MSG_USERAUTH_BANNER and offers no callback for it. Its
// debug log line "Received SSH_USERAUTH_BANNER packet" is written just before the new banner
// replaces the old one, so at the k-th such line the stored banner is still the (k-1)-th; the
// last one is read once the auth call returns. libssh's log level and log callback are per
// thread, and the login runs on the dialling thread, so the debug level is raised there only,
// for the length of the login.
struct BannerWatch {
    ssh_session s = nullptr;
    int seen = 0, taken = 0;
    const std::function<void(const std::string&)>* sink = nullptr;

    void take() {
        char* b = ssh_get_issue_banner(s);
        if (b != nullptr) {
            if (sink != nullptr && *sink) (*sink)(b);
            ssh_string_free_char(b);
        }
        ++taken;
    }
};
thread_local BannerWatch* tlBanner = nullptr;

void logCallback(int, const char*, const char* buffer, void*) {
    BannerWatch* w = tlBanner;
    if (w == nullptr || buffer == nullptr || std::strstr(buffer, "Received SSH_USERAUTH_BANNER") == nullptr) return;
    ++w->seen;
    if (w->seen >= 2 && w->taken == w->seen - 2) w->take();
}

class BannerScope {
public:
    BannerScope(ssh_session s, const std::function<void(const std::string&)>* sink)
        : prevLevel_(ssh_get_log_level()), prevCb_(ssh_get_log_callback()) {
        w_.s = s;
        w_.sink = sink;
        tlBanner = &w_;
        ssh_set_log_callback(logCallback);
        ssh_set_log_level(SSH_LOG_DEBUG);
    }
    ~BannerScope() {
        tlBanner = nullptr;
        ssh_set_log_level(prevLevel_);
        // libssh refuses to go back to no callback; ours then stays and ignores everything.
        if (prevCb_ != nullptr) ssh_set_log_callback(prevCb_);
    }
    BannerScope(const BannerScope&) = delete;
    BannerScope& operator=(const BannerScope&) = delete;
    void settle() {
        if (w_.seen > w_.taken && w_.taken == w_.seen - 1) w_.take();
    }

private:
    BannerWatch w_;
    int prevLevel_;
    ssh_logging_callback prevCb_;
};

Result<HostKey> describeServerKey(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return err(sessionError(s, "host key"));
    HostKey hk;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    hk.type = type != nullptr ? type : "unknown";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
        ssh_key_free(key);
        return err("host key: cannot encode the server's key");
    }
    hk.base64 = b64;
    ssh_string_free_char(b64);
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) {
        ssh_key_free(key);
        return err("host key: cannot hash the server's key");
    }
    hk.finger = "SHA256:" + base64EncodeRaw(hash, hlen);
    ssh_clean_pubkey_hash(&hash);
    ssh_key_free(key);
    return hk;
}

// Data arriving on a channel. Runs on the I/O thread inside libssh's packet handling.
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
void onEof(ssh_session, ssh_channel, void* user);
void onClose(ssh_session, ssh_channel, void* user);
void onExitStatus(ssh_session, ssh_channel, int status, void* user);
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user);

}  // namespace

// ================================================================================================
// Channel

Channel::Channel(std::shared_ptr<Connection> conn, Inflow inflow, std::size_t cap, bool withStderr)
    : conn_(std::move(conn)), inflow_(inflow), cap_(inflow == Inflow::Wide ? kWideWindow : cap), withStderr_(withStderr) {
    cb_.userdata = this;
    cb_.channel_data_function = onData;
    cb_.channel_eof_function = onEof;
    cb_.channel_close_function = onClose;
    cb_.channel_exit_status_function = onExitStatus;
    cb_.channel_exit_signal_function = onExitSignal;
    ssh_callbacks_init(&cb_);
}

Channel::~Channel() = default;

// Friend-free helpers reach the channel's fields through these small hooks.
struct ChannelHooks {
    static int data(Channel& c, const void* p, uint32_t len, int isStderr) {
        if (isStderr != 0 && !c.withStderr_) return static_cast<int>(len);  // discarded
        std::lock_guard<std::mutex> g(c.mu_);
        // Beyond the cap the bytes stay in libssh, which then stops widening the window.
        std::size_t take = c.inBytes_ >= c.cap_ ? 0 : std::min<std::size_t>(len, c.cap_ - c.inBytes_);
        if (c.takeAll_) take = len;
        if (take < len) c.heldBack_ = true;
        if (take > 0) {
            // A reader waits only on an empty queue: wake it only then, not for every packet.
            const bool wasEmpty = c.inBytes_ == 0;
            c.in_.emplace_back(static_cast<const char*>(p), take);
            c.inBytes_ += take;
            if (wasEmpty) c.cv_.notify_all();
        }
        if (c.inflow_ == Inflow::Wide) c.wideReceived_ += take;
        return static_cast<int>(take);
    }
    static void exitStatus(Channel& c, int status) {
        c.exitSeen_ = true;
        c.exitStatus_ = status;
    }
    static void exitSignal(Channel& c, const char* sig) {
        c.exitSignal_ = sig != nullptr ? sig : "?";
    }
};

namespace {
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
    return ChannelHooks::data(*static_cast<Channel*>(user), data, len, isStderr);
}
void onEof(ssh_session, ssh_channel, void*) {}    // noticed by serviceChannels once drained
void onClose(ssh_session, ssh_channel, void*) {}  // likewise
void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
    ChannelHooks::exitStatus(*static_cast<Channel*>(user), status);
}
void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
    ChannelHooks::exitSignal(*static_cast<Channel*>(user), signal);
}
}  // namespace

Result<void> Channel::request(const char* what, std::function<int(ssh_channel)> step) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    auto self = shared_from_this();
    std::string name = what;
    bool posted = conn_->post([self, step = std::move(step), done, name]() {
        Connection& c = *self->conn_;
        if (self->ch_ == nullptr) {
            done->set_value(err(name + ": channel closed"));
            return;
        }
        c.again_.push_back([self, step, done, name, &c]() -> bool {
            if (self->ch_ == nullptr || c.dead_.load()) {
                done->set_value(err(name + ": channel closed"));
                return true;
            }
            int rc = step(self->ch_);
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_OK) done->set_value(Result<void>());
            else done->set_value(err(sessionError(c.s_, name.c_str())));
            return true;
        });
    });
    if (!posted) return err(what + std::string(": ") + conn_->failure());
    return fut.get();
}

Result<void> Channel::requestPty(const std::string& term, int cols, int rows) {
    return request("pty-req", [term, cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows);
    });
}

Result<void> Channel::requestShell() {
    return request("shell", [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

Result<void> Channel::requestExec(const std::string& command) {
    return request("exec", [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); });
}

Result<void> Channel::requestSubsystem(const std::string& name) {
    return request("subsystem", [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); });
}

Result<void> Channel::windowChange(int cols, int rows) {
    return request("window-change", [cols, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); });
}

Result<std::size_t> Channel::read(uint8_t* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return inBytes_ > 0 || eof_ || ended_ || closing_; });
    if (inBytes_ == 0) {
        if (closing_) return err("channel closed");
        if (eof_) return std::size_t{0};
        if (end_.error) return err(*end_.error);
        return std::size_t{0};
    }
    std::size_t got = 0;
    while (got < n && !in_.empty()) {
        std::string& f = in_.front();
        std::size_t k = std::min(n - got, f.size() - inFront_);
        std::memcpy(buf + got, f.data() + inFront_, k);
        got += k;
        inFront_ += k;
        if (inFront_ == f.size()) {
            in_.pop_front();
            inFront_ = 0;
        }
    }
    const bool wasFull = inBytes_ >= cap_;
    // A wide channel's window is topped up only while its queue is under half full.
    const bool crossedHalf = inflow_ == Inflow::Wide && inBytes_ >= cap_ / 2 && inBytes_ - got < cap_ / 2;
    inBytes_ -= got;
    lk.unlock();
    // The I/O thread stopped taking bytes from libssh when the queue was full (or held back a
    // window top-up); let it go on now that there is room.
    if (wasFull || crossedHalf) conn_->wake();
    return got;
}

Result<void> Channel::write(const uint8_t* buf, std::size_t n) {
    if (n == 0) return Result<void>();
    std::lock_guard<std::mutex> w(writeMu_);
    uint64_t target;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (closing_) return err("channel closed");
        if (ended_) return err(end_.error ? *end_.error : std::string("channel closed"));
        out_.append(reinterpret_cast<const char*>(buf), n);
        outQueued_ += n;
        target = outQueued_;
    }
    conn_->wake();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return outDone_ >= target || ended_ || closing_; });
    if (outDone_ >= target) return Result<void>();
    if (closing_) return err("channel closed");
    return err(end_.error ? *end_.error : std::string("channel closed"));
}

std::size_t Channel::queued() {
    std::lock_guard<std::mutex> g(mu_);
    return inBytes_;
}

ChannelEnd Channel::waitEnd() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return end_;
}

void Channel::close() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (closing_) return;
        closing_ = true;
        cv_.notify_all();
    }
    auto self = shared_from_this();
    conn_->post([self]() {
        Connection& c = *self->conn_;
        if (self->ch_ != nullptr) {
            ssh_remove_channel_callbacks(self->ch_, &self->cb_);
            ssh_channel_close(self->ch_);
            ssh_channel_free(self->ch_);
            self->ch_ = nullptr;
        }
        {
            std::lock_guard<std::mutex> g(self->mu_);
            if (!self->ended_) {
                self->ended_ = true;
                self->end_.error = "channel closed";
            }
            self->cv_.notify_all();
        }
        auto& v = c.channels_;
        v.erase(std::remove(v.begin(), v.end(), self), v.end());
    });
}

// ================================================================================================
// Connection

Result<std::shared_ptr<Connection>> Connection::dial(const DialSpec& spec) {
    auto fd = tcpConnect(spec.host, spec.port, spec.connectTimeout);
    if (!fd) return std::move(fd).takeError();
    const auto deadline = Clock::now() + spec.handshakeTimeout;

    std::shared_ptr<Connection> c(new Connection());
    c->fd_ = *fd;
    c->s_ = ssh_new();
    if (c->s_ == nullptr) {
        ::close(c->fd_);
        return err("ssh: out of memory");
    }
    gLive.fetch_add(1);
    auto r = c->handshake(spec, deadline);
    if (r) r = c->authenticate(spec, deadline);
    if (!r) {
        c->close();
        return std::move(r).takeError();
    }
    c->startIo();
    return c;
}

Result<void> Connection::handshake(const DialSpec& spec, Clock::time_point deadline) {
    int off = 0;
    socket_t sock = fd_;
    ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &off);  // no ~/.ssh/config, no system config
    ssh_options_set(s_, SSH_OPTIONS_HOST, spec.host.c_str());
    ssh_options_set(s_, SSH_OPTIONS_USER, spec.user.c_str());
    ssh_options_set(s_, SSH_OPTIONS_FD, &sock);
    ssh_set_blocking(s_, 0);

    int rc = ssh_connect(s_);
    // From the first ssh_connect on, libssh owns the socket and closes it.
    if (ssh_get_fd(s_) == fd_) fdOwnedByLib_ = true;
    while (rc == SSH_AGAIN) {
        if (!waitIo(s_, fd_, deadline)) return err("ssh handshake: deadline exceeded");
        rc = ssh_connect(s_);
    }
    if (rc != SSH_OK) return err(sessionError(s_, "ssh handshake"));
    const char* ident = ssh_get_serverbanner(s_);
    ident_ = ident != nullptr ? ident : "";
    while (!ident_.empty() && (ident_.back() == '\r' || ident_.back() == '\n')) ident_.pop_back();
    ident_ = printable(ident_);

    auto hk = describeServerKey(s_);
    if (!hk) return std::move(hk).takeError();
    if (spec.checkHostKey) {
        auto ok = spec.checkHostKey(*hk);
        if (!ok) return ok;
    }
    return Result<void>();
}

Result<void> Connection::authenticate(const DialSpec& spec, Clock::time_point deadline) {
    BannerScope banners(s_, &spec.onBanner);
    bool timedOut = false;
    auto loop = [&](auto&& call) -> int {
        for (;;) {
            int rc = call();
            banners.settle();
            if (rc != SSH_AUTH_AGAIN) return rc;
            if (!waitIo(s_, fd_, deadline)) {
                timedOut = true;
                return SSH_AUTH_ERROR;
            }
        }
    };
    std::vector<std::string> tried{"none"};
    auto finish = [&](int rc) -> std::optional<Result<void>> {
        if (rc == SSH_AUTH_SUCCESS) return Result<void>();
        if (timedOut) return Result<void>(err("ssh login: deadline exceeded"));
        if (rc == SSH_AUTH_ERROR) return Result<void>(err(sessionError(s_, "ssh login")));
        return std::nullopt;  // denied or partial: try the next method
    };

    int rc = loop([&] { return static_cast<int>(ssh_userauth_none(s_, nullptr)); });
    if (auto f = finish(rc)) return std::move(*f);

    if (spec.key != nullptr && (ssh_userauth_list(s_, nullptr) & SSH_AUTH_METHOD_PUBLICKEY) != 0) {
        tried.push_back("publickey");
        rc = loop([&] { return ssh_userauth_publickey(s_, nullptr, spec.key); });
        if (auto f = finish(rc)) return std::move(*f);
    }
    if (spec.password != nullptr) {
        // libssh wants a C string: a wiped copy with a terminating zero.
        SecureBytes pw(spec.password->size() + 1);
        std::memcpy(pw.data(), spec.password->data(), spec.password->size());
        pw.data()[spec.password->size()] = 0;
        const char* p = reinterpret_cast<const char*>(pw.data());
        if ((ssh_userauth_list(s_, nullptr) & SSH_AUTH_METHOD_PASSWORD) != 0) {
            tried.push_back("password");
            rc = loop([&] { return ssh_userauth_password(s_, nullptr, p); });
            if (auto f = finish(rc)) return std::move(*f);
        }
        if ((ssh_userauth_list(s_, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0) {
            tried.push_back("keyboard-interactive");
            rc = loop([&] { return ssh_userauth_kbdint(s_, nullptr, nullptr); });
            // Every prompt of every information request gets the password. A server may ask
            // again after wrong answers; it gets a bounded number of rounds.
            for (int round = 0; rc == SSH_AUTH_INFO && round < 32; ++round) {
                int n = ssh_userauth_kbdint_getnprompts(s_);
                for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s_, static_cast<unsigned>(i), p);
                rc = loop([&] { return ssh_userauth_kbdint(s_, nullptr, nullptr); });
            }
            if (auto f = finish(rc)) return std::move(*f);
        }
    }
    std::string list;
    for (auto& t : tried) list += (list.empty() ? "" : " ") + t;
    return err("ssh: unable to authenticate, attempted methods [" + list + "], no supported methods remain");
}

void Connection::startIo() {
    ssh_set_counters(s_, nullptr, &recvCounter_);
    efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    io_ = std::thread([self = shared_from_this()] { self->ioLoop(); });
}

Connection::~Connection() {
    if (io_.joinable()) {
        if (io_.get_id() == std::this_thread::get_id()) io_.detach();
        else io_.join();
    }
    if (s_ != nullptr) {
        // Never started (dial failed): close here.
        closeSession();
    }
    if (efd_ >= 0) ::close(efd_);
}

void Connection::closeSession() {
    if (s_ == nullptr) return;
    if (fdOwnedByLib_) {
        // Closes the socket if libssh still has it open, then resets the session.
        ssh_silent_disconnect(s_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    ssh_free(s_);
    s_ = nullptr;
    fd_ = -1;
    gLive.fetch_sub(1);
}

bool Connection::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_ || dead_.load()) return false;
        jobs_.push_back(std::move(job));
    }
    wake();
    return true;
}

void Connection::wake() {
    pokes_.fetch_add(1);
    if (efd_ < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(efd_, &one, sizeof one);
    (void)n;  // a full counter still wakes the poll
}

std::string Connection::failure() {
    std::lock_guard<std::mutex> g(mu_);
    return failure_.empty() ? std::string("connection closed") : failure_;
}

void Connection::close() {
    std::lock_guard<std::mutex> once(closeMu_);
    if (!io_.joinable()) {
        // No I/O thread (a failed dial): nothing runs on the session but us.
        closeSession();
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    wake();
    if (io_.get_id() != std::this_thread::get_id()) io_.join();
}

Result<std::shared_ptr<Channel>> Connection::openSession(Inflow inflow, std::size_t cap, bool withStderr) {
    std::shared_ptr<Channel> ch(new Channel(shared_from_this(), inflow, cap, withStderr));
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    bool posted = post([this, ch, done]() {
        if (dead_.load()) {
            done->set_value(err("open channel: " + failure()));
            return;
        }
        ssh_channel c = ssh_channel_new(s_);
        if (c == nullptr) {
            done->set_value(err(sessionError(s_, "open channel")));
            return;
        }
        ch->ch_ = c;
        ssh_set_channel_callbacks(c, &ch->cb_);
        again_.push_back([this, ch, done]() -> bool {
            if (dead_.load()) {
                // ssh_free releases the channel with the session.
                ch->ch_ = nullptr;
                done->set_value(err("open channel: " + failure()));
                return true;
            }
            int rc = ssh_channel_open_session(ch->ch_);
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) {
                done->set_value(err(sessionError(s_, "open channel")));
                ssh_channel_free(ch->ch_);
                ch->ch_ = nullptr;
                return true;
            }
            channels_.push_back(ch);
            if (ch->inflow_ == Inflow::Wide) ch->wideReceived_ = Channel::kWideWindow;  // top up at once
            done->set_value(Result<void>());
            return true;
        });
    });
    if (!posted) return err("open channel: " + failure());
    auto r = fut.get();
    if (!r) return std::move(r).takeError();
    return ch;
}

// Keep-alive with libssh 0.10. ssh_send_keepalive() sends "keepalive@openssh.com" with want-reply
// but drops the outcome, and libssh has one slot for an outstanding global request: in
// non-blocking mode a call either sends a new request (slot free) or only collects the answer to
// the outstanding one (slot busy) — which of the two is not reported. Calling it twice therefore
// guarantees that a request has gone out since the probe began, unless the previous one is still
// unanswered (then it stays the probe: libssh cannot have two outstanding).
//
// Whether the server answered is learnt from libssh's receive counter (ssh_set_counters): every
// packet the server sends after the probe — the reply to it, success or failure, or any other
// traffic — proves that the server is alive and processing, which is what the probe asks. A
// server stopped with SIGSTOP sends nothing, however long the kernel keeps the TCP connection.
Result<uint64_t> Connection::probe() {
    auto done = std::make_shared<std::promise<Result<uint64_t>>>();
    auto fut = done->get_future();
    bool posted = post([this, done]() {
        if (dead_.load()) {
            done->set_value(err("keepalive: " + failure()));
            return;
        }
        uint64_t before = recvCounter_.in_packets;
        ssh_send_keepalive(s_);
        ssh_send_keepalive(s_);
        if ((ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
            done->set_value(err(sessionError(s_, "keepalive")));
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        ++probeSeq_;
        probeRecvMark_ = before;
        probeOutstanding_ = true;
        done->set_value(probeSeq_);
    });
    if (!posted) return err("keepalive: " + failure());
    return fut.get();
}

ProbeOutcome Connection::probeState(uint64_t probe) {
    std::lock_guard<std::mutex> g(mu_);
    if (dead_.load()) return ProbeOutcome::Failed;
    if (probeAnswered_ >= probe) return ProbeOutcome::Answered;
    return ProbeOutcome::Pending;
}

void Connection::checkProbe() {
    std::lock_guard<std::mutex> g(mu_);
    if (probeOutstanding_ && recvCounter_.in_packets > probeRecvMark_) {
        probeOutstanding_ = false;
        probeAnswered_ = probeSeq_;
        probeCv_.notify_all();
    }
}

bool Connection::waitProbe(uint64_t probe, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return probeCv_.wait_for(lk, timeout, [&] { return probeAnswered_ >= probe || dead_.load() || stop_; }) &&
           probeAnswered_ >= probe;
}

void Connection::serviceChannels() {
    for (auto& ch : channels_) {
        if (ch->ch_ == nullptr) continue;
        Channel& c = *ch;
        // Output queued by writers, as far as the server's window allows. libssh may handle
        // incoming packets inside ssh_channel_write (and so run our data callback, which takes
        // c.mu_), so the lock is not held across it; only this thread removes from out_.
        for (;;) {
            uint32_t win = ssh_channel_window_size(c.ch_);
            if (win == 0) break;
            std::string chunk;
            {
                std::lock_guard<std::mutex> g(c.mu_);
                if (c.out_.empty()) break;
                chunk.assign(c.out_, 0, std::min<std::size_t>({c.out_.size(), win, 256u * 1024}));
            }
            int w = ssh_channel_write(c.ch_, chunk.data(), static_cast<uint32_t>(chunk.size()));
            if (w <= 0 || c.ch_ == nullptr) break;
            std::lock_guard<std::mutex> g(c.mu_);
            c.out_.erase(0, static_cast<std::size_t>(w));
            c.outDone_ += static_cast<uint64_t>(w);
            c.cv_.notify_all();
            if (static_cast<std::size_t>(w) < chunk.size()) break;
        }
        // Take what libssh kept back while the queue was full. ssh_channel_poll may handle
        // packets (and run the data callback) only while libssh's buffer is empty, so the room
        // is measured after it and the read that follows copies from the buffer alone.
        while (c.heldBack_) {
            int avail = ssh_channel_poll(c.ch_, 0);
            if (avail <= 0) {
                c.heldBack_ = false;
                break;
            }
            std::size_t room;
            {
                std::lock_guard<std::mutex> g(c.mu_);
                room = c.inBytes_ >= c.cap_ ? 0 : c.cap_ - c.inBytes_;
            }
            if (room == 0) break;
            char buf[32768];
            std::size_t want = std::min({room, sizeof buf, static_cast<std::size_t>(avail)});
            int n = ssh_channel_read_nonblocking(c.ch_, buf, static_cast<uint32_t>(want), 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(c.mu_);
            c.in_.emplace_back(buf, static_cast<std::size_t>(n));
            c.inBytes_ += static_cast<std::size_t>(n);
            c.cv_.notify_all();
        }
        std::size_t queued;
        {
            std::lock_guard<std::mutex> g(c.mu_);
            queued = c.inBytes_;
        }
        if (c.inflow_ == Inflow::Wide && c.wideReceived_ >= Channel::kWideWindow / 4 && queued < c.cap_ / 2 &&
            !c.heldBack_) {
            // libssh grows a channel's window only as far as a read asks (and to about 1.2 MiB
            // on its own). A read asking for the whole wide window sends the adjustment. libssh's
            // own buffer is empty (nothing held back) and, for the length of this call, the data
            // callback takes every byte that arrives, so nothing is ever copied into `scratch`.
            // (What arrives meanwhile is bounded by the window.)
            char scratch[1];
            c.wideReceived_ = 0;
            c.takeAll_ = true;
            ssh_channel_read_timeout(c.ch_, scratch, Channel::kWideWindow, 0, 0);
            c.takeAll_ = false;
        }
        // The end of the output, once everything before it was taken. (These two only look at
        // the channel's state; no packets are handled.)
        const bool eof = ssh_channel_is_eof(c.ch_) == 1;
        const bool closed = ssh_channel_is_closed(c.ch_) != 0;
        std::lock_guard<std::mutex> g(c.mu_);
        if (eof && !c.eof_) {
            c.eof_ = true;
            c.cv_.notify_all();
        }
        if (closed && !c.ended_) {
            bool drained = c.eof_ || !c.heldBack_;
            if (drained) {
                c.eof_ = true;
                c.ended_ = true;
                if (c.exitSeen_) {
                    c.end_.exited = true;
                    c.end_.status = c.exitStatus_;
                } else if (!c.exitSignal_.empty()) {
                    c.end_.signal = c.exitSignal_;
                    c.end_.error = "process killed by signal " + c.exitSignal_;
                } else {
                    c.end_.error = "channel closed without exit status";
                }
                c.cv_.notify_all();
            }
        }
    }
}

void Connection::failAll(const std::string& why) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (failure_.empty()) failure_ = why;
        dead_.store(true);
        probeCv_.notify_all();
    }
    for (auto& ch : channels_) {
        std::lock_guard<std::mutex> g(ch->mu_);
        ch->ch_ = nullptr;  // freed with the session
        if (!ch->ended_) {
            ch->ended_ = true;
            ch->end_.error = why;
        }
        ch->cv_.notify_all();
    }
    channels_.clear();
    // Requests still waiting for an answer fail now: their channels are gone.
    for (auto& a : again_) a();
    again_.clear();
}

namespace {
int onWake(socket_t fd, int, void*) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    return 0;
}
}  // namespace

void Connection::ioLoop() {
    event_ = ssh_event_new();
    ssh_event_add_session(event_, s_);
    ssh_event_add_fd(event_, efd_, POLLIN, onWake, this);
    std::string why;
    for (;;) {
        const uint64_t pokes = pokes_.load();
        std::deque<std::function<void()>> jobs;
        bool stop;
        {
            std::lock_guard<std::mutex> g(mu_);
            jobs.swap(jobs_);
            stop = stop_;
        }
        if (stop) {
            why = "connection closed";
            break;
        }
        for (auto& j : jobs) j();
        // Requests waiting for the server: run again; keep those that are still pending.
        for (std::size_t i = 0; i < again_.size();) {
            if (again_[i]()) again_.erase(again_.begin() + static_cast<std::ptrdiff_t>(i));
            else ++i;
        }
        serviceChannels();
        checkProbe();
        if ((ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s_) == 0) {
            why = sessionError(s_, "connection lost");
            break;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!jobs_.empty() || stop_) continue;
        }
        if (pokes_.load() != pokes) continue;  // a wake-up was eaten by a poll inside libssh
        int rc = ssh_event_dopoll(event_, -1);
        if (rc == SSH_ERROR && ssh_is_connected(s_) == 0) {
            why = sessionError(s_, "connection lost");
            break;
        }
    }
    failAll(why);
    for (;;) {  // jobs posted meanwhile run against a dead connection and fail
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> g(mu_);
            jobs.swap(jobs_);
            stop_ = true;
        }
        if (jobs.empty()) break;
        for (auto& j : jobs) j();
        for (auto& a : again_) a();
        again_.clear();
    }
    ssh_event_remove_fd(event_, efd_);
    ssh_event_remove_session(event_, s_);
    ssh_event_free(event_);
    event_ = nullptr;
    closeSession();
}

// ================================================================================================

namespace {
class SubsystemStream : public ByteChannel {
public:
    explicit SubsystemStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    ~SubsystemStream() override { ch_->close(); }
    Result<std::size_t> read(uint8_t* buf, std::size_t n) override { return ch_->read(buf, n); }
    Result<void> write(const uint8_t* buf, std::size_t n) override { return ch_->write(buf, n); }
    void close() override { ch_->close(); }

private:
    std::shared_ptr<Channel> ch_;
};
}  // namespace

std::unique_ptr<ByteChannel> byteChannel(std::shared_ptr<Channel> ch) {
    return std::make_unique<SubsystemStream>(std::move(ch));
}

int liveConnections() { return gLive.load(); }

}  // namespace qv::ssh
