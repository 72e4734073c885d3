/*
 * Runs one terminal session's background work and its teardown. start() launches detached threads,
 * each holding a shared_ptr to the session. One reader decodes shell output and emits base64
 * "term:data" events, stalling while too much is unacknowledged. One waiter closes the session
 * once the shell channel ends, and an optional keep-alive probes the server on a ticker. close()
 * runs its work once, guarded by `closed`; it sets stopping_ to wake the loops, then tears down
 * SFTP, channel and connection, unregisters, logs and emits "term:closed".
 */
#include "session/session.h"

#include <cmath>

#include "app/app.h"
#include "common/base64.h"
#include "session/charset.h"
#include "sftp/client.h"
#include "ssh/connection.h"

namespace qv {

// Read afresh for each probe.
std::chrono::milliseconds gKeepAliveReplyWait{15000};

namespace {
// Running background threads of all sessions. Decrements happen under gTasksMu so that a waiter
// cannot miss the wake-up.
std::atomic<int> gTasks{0};
std::mutex gTasksMu;
std::condition_variable gTasksCv;

// Counts a running background task of some session (for waitSessionTasks).
struct TaskGuard {
    TaskGuard() { gTasks.fetch_add(1); }
    // Locking before the decrement and notify stops a waitSessionTasks caller from checking the
    // count, then sleeping through the final notify.
    ~TaskGuard() {
        std::lock_guard<std::mutex> g(gTasksMu);
        gTasks.fetch_sub(1);
        gTasksCv.notify_all();
    }
};
}  // namespace

bool waitSessionTasks(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(gTasksMu);
    // Returns true at once when the count is already zero.
    return gTasksCv.wait_for(lk, timeout, [] { return gTasks.load() == 0; });
}

std::string formatDuration(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 0) ms = 0;
    // For example, 1499 ms gives 1s, 1500 ms gives 2s, and 3725400 ms gives 3725 s, printed
    // "1h2m5s".
    int64_t s = (ms + 500) / 1000;  // to the nearest second, halves up
    int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    std::string out;
    if (h > 0) out += std::to_string(h) + "h";
    // Minutes are always printed when hours are, as in "1h0m5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(sec) + "s";
    return out;
}

Session::Session(App& a, Params p)
    : id(std::move(p.id)),
      hostId(std::move(p.hostId)),
      name(std::move(p.name)),
      addr(std::move(p.addr)),
      user(std::move(p.user)),
      started(std::chrono::steady_clock::now()),
      app(a),
      client(std::move(p.client)),
      sess(std::move(p.shell)),
      enc(p.enc == kCharsetGbk ? kCharsetGbk : kCharsetUtf8),
      keepAliveSec_(p.keepAliveSec) {}

Session::~Session() = default;

void Session::start() {
    // The tasks hold the session alive until they end on their own after close(); none of them
    // is ever joined, because close() may run on two of them.
    auto self = shared_from_this();
    // Each thread copies self, so the session outlives close() until every loop has returned.
    std::thread([self] {
        TaskGuard g;
        self->readLoop();
    }).detach();
    std::thread([self] {
        TaskGuard g;
        self->waitLoop();
    }).detach();
    if (keepAliveSec_ > 0) {
        std::thread([self] {
            TaskGuard g;
            self->keepAliveLoop(std::chrono::seconds(self->keepAliveSec_));
        }).detach();
    }
}

void Session::readLoop() {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
        {
            // Flow control: while the page has too much output still to draw, stop reading; the
            // channel's queue fills, libssh stops widening the window and the server waits.
            std::unique_lock<std::mutex> lk(flowMu_);
            // Stalls while more than kMaxUnacked bytes await acknowledgement; close() wakes it
            // through stopping_.
            flowCv_.wait(lk, [&] { return unacked_ <= kMaxUnacked || stopping_; });
            if (stopping_) return;
        }
        auto n = sess->read(buf.data(), buf.size());
        // A read error or end of stream only ends the reader; the waiter does the closing.
        if (!n || *n == 0) return;  // the waiter notices the end and closes
        std::string out = decode(std::string(reinterpret_cast<const char*>(buf.data()), *n));
        // Empty when the session is closed or only a partial GB18030 sequence was held back.
        if (out.empty()) continue;
        if (!app.emitFn) continue;  // nobody to draw it: nothing to acknowledge either
        {
            std::lock_guard<std::mutex> lk(flowMu_);
            // A close that has already set stopping_ stops the reader before this output is
            // counted or emitted.
            if (stopping_) return;
            // Counts UTF-8 bytes after decoding, not bytes read from the channel.
            unacked_ += static_cast<int64_t>(out.size());
        }
        json p = json::object();
        p["id"] = id;
        p["d"] = base64Encode(out);
        app.emit("term:data", p);
    }
}

void Session::ack(int64_t bytes) {
    if (bytes <= 0) return;
    std::lock_guard<std::mutex> lk(flowMu_);
    // Clamps at zero, so acknowledging more than is outstanding cannot go negative.
    unacked_ = bytes >= unacked_ ? 0 : unacked_ - bytes;
    flowCv_.notify_all();
}

void Session::waitLoop() {
    ssh::ChannelEnd end = sess->waitEnd();
    // Three outcomes: exit status 0, a non-zero status, or no status at all (with the channel's
    // error if one was given).
    if (end.exited && end.status == 0) close("会话结束");
    else if (end.exited) close("连接断开: process exited with status " + std::to_string(end.status));
    else close("连接断开: " + end.error.value_or("connection lost"));
}

void Session::keepAliveLoop(std::chrono::seconds interval) {
    using Clock = std::chrono::steady_clock;
    // The first probe goes out one interval after start.
    auto next = Clock::now() + interval;
    int misses = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(flowMu_);
            // Returns true only when stopping_ is set; on the deadline it returns false and a
            // probe follows.
            if (flowCv_.wait_until(lk, next, [&] { return stopping_; })) return;
        }
        {
            std::lock_guard<std::mutex> lk(mu);
            if (closed) return;
        }
        auto probe = client->probe();
        if (!probe) {
            // A probe that cannot be sent on a live connection ends the session here.
            if (client->alive()) close("保活失败，连接已断开");
            return;  // a dead connection is the waiter's to report
        }
        bool answered = client->waitProbe(*probe, gKeepAliveReplyWait);
        if (answered) {
            misses = 0;
        } else {
            if (!client->alive()) return;
            {
                std::lock_guard<std::mutex> lk(flowMu_);
                if (stopping_) return;
            }
            // Three unanswered probes in a row end the session; any answer resets the count.
            if (++misses >= kKeepAliveMaxMisses) {
                close("服务器长时间无响应，已断开");
                return;
            }
        }
        // Like a ticker: ticks that fell due during a long wait collapse into one.
        next += interval;
        // For example, with a 10 s interval, a 15 s wait for a reply leaves next in the past. It
        // is set to now, so one probe goes out at once instead of several in a burst.
        if (next < Clock::now()) next = Clock::now();
    }
}

void Session::close(const std::string& reason) {
    std::shared_ptr<sftp::Client> cli;
    {
        std::lock_guard<std::mutex> lk(mu);
        // Every later caller returns here, so the work below runs once.
        if (closed) return;
        closed = true;
        // Taken out under mu, so the SFTP panel sees `closed` and opens no new client.
        cli.swap(sftpCli);
    }
    {
        std::lock_guard<std::mutex> lk(flowMu_);
        stopping_ = true;
        flowCv_.notify_all();
    }
    // Closed outside mu, in this order: SFTP client, shell channel, then connection.
    if (cli) sftp::closeClient(*cli);
    sess->close();
    client->close();
    {
        std::lock_guard<std::mutex> lk(app.smu);
        auto it = app.sessions.find(id);
        // Erases only the entry that is this very session, so another session registered under the
        // same id stays.
        if (it != app.sessions.end() && it->second.get() == this) app.sessions.erase(it);
    }
    LogEntry e;
    e.host = name;
    e.addr = addr;
    e.action = "断开";
    e.detail = reason + "，时长 " + formatDuration(std::chrono::steady_clock::now() - started);
    e.ok = true;
    app.log(e);
    json p = json::object();
    p["id"] = id;
    p["reason"] = reason;
    app.emit("term:closed", p);
}

Result<void> Session::write(const std::string& text) {
    std::string bytes = encodeInput(text);
    return sess->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

Result<void> Session::resize(int cols, int rows) { return sess->windowChange(cols, rows); }

Result<std::unique_ptr<ByteChannel>> Session::openSubsystem(const std::string& subsystem) {
    // Wide inflow gives the large receive window that pipelined subsystem replies need.
    auto ch = client->openSession(ssh::Inflow::Wide);
    if (!ch) return std::move(ch).takeError();
    auto r = (*ch)->requestSubsystem(subsystem);
    if (!r) {
        (*ch)->close();
        return std::move(r).takeError();
    }
    return ssh::byteChannel(std::move(ch.value()));
}

Session::CmdResult Session::runCmd(const std::string& command) {
    CmdResult res;
    // Output beyond this is dropped: the commands run here print a word or two, and a server that
    // floods must not exhaust memory.
    constexpr std::size_t kMaxOutput = 1 << 20;
    // Bounded inflow with a 256 KiB window; standard error is merged into the same stream.
    auto ch = client->openSession(ssh::Inflow::Bounded, 256 * 1024, /*withStderr=*/true);
    if (!ch) {
        res.error = ch.error();
        return res;
    }
    auto& c = *ch;
    if (auto r = c->requestExec(command); !r) {
        c->close();
        res.error = r.error();
        return res;
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
        auto n = c->read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        // Reading goes on past the cap so the channel drains and reaches its end; only the append
        // stops.
        if (res.output.size() < kMaxOutput)
            res.output.append(reinterpret_cast<const char*>(buf.data()), std::min(*n, kMaxOutput - res.output.size()));
    }
    // Waited for after end of stream so the exit status is known.
    ssh::ChannelEnd end = c->waitEnd();
    c->close();
    if (end.exited && end.status != 0) res.error = "process exited with status " + std::to_string(end.status);
    else if (!end.exited) res.error = end.error.value_or("channel closed without exit status");
    return res;
}

std::string Session::decode(const std::string& data) {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return {};
    if (enc == kCharsetGbk) {
        // Bytes held back from the previous read are joined to the front of this piece.
        std::string input = pend + data;
        pend.clear();
        Gb18030Decoded d = gb18030Decode(input, true);
        // Keeps the cut-off tail from `consumed` onward for the next read.
        if (d.incomplete) pend.assign(input, d.consumed, std::string::npos);
        return std::move(d.utf8);
    }
    // UTF-8 output passes through unchanged; any bytes held under GB18030 are dropped.
    pend.clear();
    return data;
}

std::string Session::encodeInput(const std::string& text) {
    std::string e;
    {
        std::lock_guard<std::mutex> lk(mu);
        // The label is copied under mu, and the conversion runs outside the lock.
        e = enc;
    }
    if (e == kCharsetGbk) {
        // Text that iconv refuses is sent as typed.
        if (auto g = gb18030Encode(text)) return *g;
    }
    return text;
}

void Session::switchEncoding(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    enc = e == kCharsetGbk ? kCharsetGbk : kCharsetUtf8;
    // Bytes held back under the old character set would be misread under the new one.
    pend.clear();
}

}  // namespace qv
