// The SFTP client's reply decoding, driven by a scripted server. The input is a list of replies
// (flags, length, body); the channel answers each request the client sends with the next one,
// giving it the request's id unless the flags say to lie about the id or the packet length. The
// client then asks what a file panel and a download ask. Whatever the server says, every
// operation ends with a value or a sentence, and nothing is allocated beyond one packet's bound.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sftp/client.h"

namespace {

class ScriptedServer : public qv::ByteChannel {
public:
    ScriptedServer(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}

    qv::Result<std::size_t> read(uint8_t* buf, std::size_t n) override {
        std::unique_lock lk(mu_);
        auto ready = [&] { return closed_ || eof_ || !out_.empty(); };
        // Honest replies always arrive whole, so the reader never waits mid-packet for a write
        // that will not come. After a lying length it may: the stream then ends.
        if (!lied_) cv_.wait(lk, ready);
        else if (!cv_.wait_for(lk, std::chrono::milliseconds(5), ready)) return std::size_t(0);
        if (closed_) return qv::err("closed");
        if (out_.empty()) return std::size_t(0);
        std::size_t k = std::min(n, out_.size());
        std::copy_n(out_.begin(), k, buf);
        out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(k));
        return k;
    }

    qv::Result<void> write(const uint8_t* buf, std::size_t n) override {
        std::lock_guard lk(mu_);
        if (closed_) return qv::err("closed");
        // Requests are written whole: length, type, id (INIT has its version where the id goes).
        uint32_t id = n >= 9 ? uint32_t(buf[5]) << 24 | uint32_t(buf[6]) << 16 | uint32_t(buf[7]) << 8 | buf[8] : 0;
        if (off_ + 3 > n_) {
            eof_ = true;
        } else {
            uint8_t flags = p_[off_];
            std::size_t len = std::min<std::size_t>(std::size_t(p_[off_ + 1]) << 8 | p_[off_ + 2], n_ - off_ - 3);
            const uint8_t* body = p_ + off_ + 3;
            off_ += 3 + len;
            std::vector<uint8_t> pkt;
            pkt.push_back(len > 0 ? body[0] : 0);  // type
            if (buf[4] == qv::sftp::FXP_INIT || (flags & 4)) {
                if (buf[4] != qv::sftp::FXP_INIT) lied_ = true;
                if (len > 1) pkt.insert(pkt.end(), body + 1, body + len);  // its own id, or none
            } else {
                uint8_t idb[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
                pkt.insert(pkt.end(), idb, idb + 4);
                if (len > 1) pkt.insert(pkt.end(), body + 1, body + len);
            }
            uint32_t total = uint32_t(pkt.size());
            if (flags & 1) total |= uint32_t(flags) << 24;            // far beyond any bound
            if (flags & 2) total = total + (flags >> 4) - 8;          // a few bytes off either way
            if (total != pkt.size()) lied_ = true;
            uint8_t hdr[4] = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)};
            out_.insert(out_.end(), hdr, hdr + 4);
            out_.insert(out_.end(), pkt.begin(), pkt.end());
        }
        cv_.notify_all();
        return {};
    }

    void close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    const uint8_t* p_;
    std::size_t n_, off_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint8_t> out_;
    bool closed_ = false, eof_ = false, lied_ = false;
};

struct CountingSink : qv::sftp::Sink {
    uint64_t n = 0;
    qv::Result<void> write(const uint8_t*, std::size_t k) override {
        n += k;
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    qv::sftp::Options o;
    o.maxInFlight = 4;
    o.maxDirEntries = 1000;
    o.versionTimeout = std::chrono::milliseconds(2000);
    auto c = qv::sftp::Client::start(std::make_unique<ScriptedServer>(data, size), o);
    if (!c) {
        if (c.error().empty()) __builtin_trap();
        return 0;
    }
    auto& cl = **c;
    auto check = [](const auto& r) {
        if (!r.ok() && r.error().empty()) __builtin_trap();
    };
    check(cl.realpath("."));
    check(cl.stat("/a"));
    auto dir = cl.readDir("/d");
    check(dir);
    if (dir.ok()) {
        for (const auto& e : *dir) {
            // Names that could lead out of the directory never come back.
            if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
                e.name.find('\0') != std::string::npos)
                __builtin_trap();
        }
    }
    auto h = cl.open("/f", qv::sftp::OPEN_READ);
    check(h);
    if (h.ok()) {
        CountingSink sink;
        auto got = cl.download(*h, sink, 100000);
        check(got);
        if (got.ok() && *got != sink.n) __builtin_trap();
    }
    check(cl.mkdir("/m"));
    return 0;
}
