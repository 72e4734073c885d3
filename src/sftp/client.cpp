#include "sftp/client.h"

#include <algorithm>
#include <deque>

namespace qv::sftp {

const char* const kErrNoSuchFile = "file does not exist";
const char* const kErrPermission = "permission denied";

namespace {

using namespace std::chrono_literals;

const char* const kErrClosed = "SFTP 通道已关闭";
const char* const kErrGarbled = "SFTP 服务器的回复格式不对";

// How often a waiting copy looks at its cancel signal.
constexpr auto kPollEvery = 50ms;
// Names longer than this are no directory entry on any file system we can write to
// (Linux allows 255 bytes, Windows 255 UTF-16 units).
constexpr std::size_t kMaxName = 4096;
// Server messages end up in sentences on the page: keep them short and printable.
constexpr std::size_t kMaxMessage = 200;

// Valid UTF-8 without control characters, at most kMaxMessage bytes; anything else becomes
// U+FFFD. A server's message is shown to the user and encoded as JSON, which needs valid UTF-8.
std::string printable(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    // The check comes before appending, so out can pass kMaxMessage by at most three bytes: a
    // four-byte sequence, or U+FFFD, added at 199 bytes.
    while (i < s.size() && out.size() < kMaxMessage) {
        auto c = static_cast<unsigned char>(s[i]);
        // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4. A continuation byte, or 0xF8 and above, gives 0, which fails below.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the string is invalid.
        bool ok = n > 0 && i + n <= s.size();
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xC0) == 0x80;
            // Example: C3 A9 starts cp at 0x03, then 0x03 << 6 | 0x29 = 0xE9, which passes and is
            // copied as is.
            cp = cp << 6 | (d & 0x3F);
        }
        if (ok) {
            static const uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. C0 80 decodes to
            // 0, below the 0x80 minimum for two bytes.
            ok = cp >= minFor[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            // Only the one bad byte is skipped, so the next byte starts a fresh attempt: C0 80
            // yields two replacement characters.
            out += "\xEF\xBF\xBD";
            i += 1;
        } else if (cp < 0x20 || cp == 0x7F) {
            // Controls, newlines and tabs included, and DEL become a space.
            out += ' ';
            i += 1;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

Error statusError(uint32_t code, const std::string& msg) {
    switch (code) {
        // These two codes always give the fixed exported texts, whatever the server wrote, so
        // classification by text works for every server.
        case FX_NO_SUCH_FILE: return err(kErrNoSuchFile);
        case FX_PERMISSION_DENIED: return err(kErrPermission);
        default: break;
    }
    // Otherwise the server's own cleaned message wins. The generic names below apply only when the
    // server sent none.
    std::string m = printable(msg);
    if (!m.empty()) return err(m);
    switch (code) {
        case FX_EOF: return err("end of file");
        case FX_FAILURE: return err("failure");
        case FX_BAD_MESSAGE: return err("bad message");
        case FX_NO_CONNECTION: return err("no connection");
        case FX_CONNECTION_LOST: return err("connection lost");
        case FX_OP_UNSUPPORTED: return err("operation unsupported");
        default: return err("SFTP 状态码 " + std::to_string(code));
    }
}

// A STATUS payload: code, then message and language, which some servers leave out.
uint32_t parseStatus(PacketReader r, std::string& msg) {
    // The reader is taken by value, so the caller's reader does not advance. A payload too short
    // for the code counts as a bad message, a missing message is left empty, and the language is
    // never read.
    uint32_t code = FX_FAILURE;
    if (!r.u32(code)) return FX_BAD_MESSAGE;
    if (!r.str(msg)) msg.clear();
    return code;
}

bool validName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.size() <= kMaxName && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

// The answer of a request whose only reply is a status: OK, or the status as an error.
template <class Reply>
Result<void> statusOnly(Result<Reply> rep) {
    // Any reply type but STATUS is garbled. A STATUS other than OK becomes the matching error.
    if (!rep) return std::move(rep).takeError();
    if (rep->type() != FXP_STATUS) return err(kErrGarbled);
    std::string msg;
    uint32_t code = parseStatus(rep->payload(), msg);
    if (code != FX_OK) return statusError(code, msg);
    return {};
}

}  // namespace

Client::Client(std::unique_ptr<ByteChannel> ch, Options o)
    : opt_(o), ch_(std::move(ch)), readLen_(o.defaultChunk), writeLen_(o.defaultChunk), rbuf_(64 * 1024) {
    // With 0 the copy loops could never issue a request: download would report zero bytes and
    // upload would write nothing.
    if (opt_.maxInFlight == 0) opt_.maxInFlight = 1;
}

Client::~Client() {
    // close() runs first, so the channel is closed and the client marked broken before the reader
    // thread is joined.
    close();
    if (reader_.joinable()) reader_.join();
}

Result<std::shared_ptr<Client>> Client::start(std::unique_ptr<ByteChannel> ch, Options o) {
    // Built with new because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<Client> c(new Client(std::move(ch), o));
    // The thread holds a raw pointer, so it never keeps the Client alive; the destructor joins it.
    // It must run before INIT goes out, since only it reads the VERSION the wait below depends on.
    c->reader_ = std::thread([raw = c.get()] { raw->readerLoop(); });

    // INIT carries no request id, only the version asked for.
    auto init = PacketWriter(FXP_INIT).u32(3);
    auto pkt = std::move(init).finish();
    // Every early return drops c, and its destructor closes the channel and joins the reader
    // thread.
    if (auto w = c->ch_->write(pkt.data(), pkt.size()); !w) {
        c->fail(w.error());
        return err("SFTP 版本协商失败: " + w.error());
    }
    {
        std::unique_lock lk(c->mu_);
        // Woken either by readerLoop recording VERSION or by fail. The predicate guards against
        // spurious wakeups.
        bool seen = c->versionCv_.wait_for(lk, c->opt_.versionTimeout,
                                           [&] { return c->versionSeen_ || c->broken_.has_value(); });
        if (!seen) {
            // The lock is released first because fail takes mu_ itself.
            lk.unlock();
            c->fail("SFTP 服务器没有回应版本协商");
            return err("SFTP 服务器没有回应版本协商");
        }
        // broken_ is set only by fail, so the channel is already closed here.
        if (c->broken_) return err("SFTP 版本协商失败: " + *c->broken_);
        if (c->version_ != 3) {
            std::string why = "服务器的 SFTP 版本 " + std::to_string(c->version_) + " 不受支持";
            lk.unlock();
            c->fail(why);
            return err(why);
        }
    }
    if (c->hasExtension("limits@openssh.com")) {
        if (auto r = c->askLimits(); !r) return std::move(r).takeError();
    }
    return c;
}

// Goes through the same first-reason-wins path as any channel failure, so a second call, or a call
// after a failure, changes nothing.
void Client::close() { fail(kErrClosed); }

bool Client::hasExtension(const std::string& name) const {
    std::lock_guard lk(mu_);
    return exts_.count(name) != 0;
}

// --- the reader thread -----------------------------------------------------------------------

void Client::readerLoop() {
    for (;;) {
        // A read error or malformed packet fails the client, and the thread then ends for good.
        auto pkt = readPacket();
        if (!pkt) {
            fail(pkt.error());
            return;
        }
        std::vector<uint8_t>& b = pkt.value();
        bool first;
        {
            std::lock_guard lk(mu_);
            // start() reads versionSeen_ under mu_, so this thread reads it under the lock too.
            first = !versionSeen_;
        }
        if (!first) {
            deliver(std::move(b));
            continue;
        }
        PacketReader r(b.data(), b.size());
        uint8_t type = 0;
        uint32_t ver = 0;
        // The first packet must be VERSION with its number; all later packets go to deliver.
        if (!r.u8(type) || type != FXP_VERSION || !r.u32(ver)) {
            fail("SFTP 服务器没有按协议回应版本协商");
            return;
        }
        std::map<std::string, std::string> exts;
        // Extension pairs fill the rest of the packet. A truncated pair fails the whole client.
        while (r.left() > 0) {
            std::string name, data;
            if (!r.str(name) || !r.str(data)) {
                fail(kErrGarbled);
                return;
            }
            // Only a few extensions matter to us; a server listing thousands costs nothing.
            if (exts.size() < 64 && name.size() <= 256) exts[name] = data.substr(0, 256);
        }
        {
            // All three are published together under the lock, so start() never sees the version
            // without its extensions.
            std::lock_guard lk(mu_);
            version_ = ver;
            exts_ = std::move(exts);
            versionSeen_ = true;
        }
        versionCv_.notify_all();
    }
}

Result<std::vector<uint8_t>> Client::readPacket() {
    // fill copies exactly n bytes, first from what is left in rbuf_, then from the channel. rpos_
    // and rend_ persist between calls, so bytes read past one packet serve the next.
    auto fill = [this](uint8_t* dst, std::size_t n) -> Result<void> {
        while (n > 0) {
            if (rpos_ < rend_) {
                std::size_t k = std::min(n, rend_ - rpos_);
                std::copy_n(rbuf_.data() + rpos_, k, dst);
                rpos_ += k;
                dst += k;
                n -= k;
                continue;
            }
            // Large bodies go straight to their destination; small ones through the buffer so
            // that a stream of short replies costs few reads.
            bool direct = n >= rbuf_.size();
            // Example with the 64 KiB buffer: a 300 KiB DATA body empties the buffer, then reads
            // straight into the body. A 40-byte STATUS is served from one buffer read that may
            // also hold the next replies.
            auto got = direct ? ch_->read(dst, n) : ch_->read(rbuf_.data(), rbuf_.size());
            if (!got) return std::move(got).takeError();
            // A read of zero bytes means the channel reached its end.
            if (got.value() == 0) return err("SFTP 服务器关闭了通道");
            if (direct) {
                dst += got.value();
                n -= got.value();
            } else {
                rpos_ = 0;
                rend_ = got.value();
            }
        }
        return {};
    };
    uint8_t hdr[4];
    if (auto r = fill(hdr, 4); !r) return std::move(r).takeError();
    // Big-endian count of the bytes after the four length bytes.
    uint32_t len = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    // Every reply needs a type byte and a four-byte id or version, which deliver and readerLoop
    // read without further checks.
    if (len < 5) return err(kErrGarbled);
    // Checked before allocating, so one reply never costs more than kMaxPacket bytes.
    if (len > kMaxPacket) return err("SFTP 服务器的回复过长（" + std::to_string(len) + " 字节）");
    std::vector<uint8_t> body(len);
    if (auto r = fill(body.data(), len); !r) return std::move(r).takeError();
    return body;
}

void Client::deliver(std::vector<uint8_t> body) {
    // Bytes 1 to 4 hold the id; they exist because readPacket refuses bodies under 5 bytes.
    uint32_t id = uint32_t(body[1]) << 24 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 8 | body[4];
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lk(mu_);
        // There are three cases. A waiting request gets the reply and leaves table_. An abandoned
        // id leaves abandoned_, and its reply is dropped. An unknown id fails the whole client.
        if (auto it = table_.find(id); it != table_.end()) {
            slot = std::move(it->second);
            table_.erase(it);
            slot->reply = std::move(body);
            slot->done = true;
        } else if (abandoned_.erase(id) == 0) {
            // A reply to nothing we asked: the two sides no longer agree on what is going on,
            // and every later reply could be mismatched.
            slot = nullptr;
        } else {
            return;
        }
    }
    if (slot) {
        // Notified outside mu_. The waiter rechecks done under the lock, so the wakeup is not
        // lost.
        slot->cv.notify_all();
        return;
    }
    fail("SFTP 服务器回复了不存在的请求（编号 " + std::to_string(id) + "）");
}

void Client::fail(const std::string& why) {
    std::vector<std::shared_ptr<Slot>> woken;
    {
        std::lock_guard lk(mu_);
        // Only the first reason is kept; later calls return here, which is what makes close()
        // idempotent.
        if (broken_) return;
        broken_ = why;
        // Slots are moved out so they can be woken after the lock is released. Each waiter then
        // finds err set and returns it.
        for (auto& [id, s] : table_) {
            s->err = why;
            s->done = true;
            woken.push_back(std::move(s));
        }
        table_.clear();
        // After a failure an unknown id only calls fail again, which returns at once, so the
        // remembered ids no longer matter.
        abandoned_.clear();
    }
    versionCv_.notify_all();
    for (auto& s : woken) s->cv.notify_all();
    // The channel is closed last, outside mu_.
    ch_->close();
}

// --- requests --------------------------------------------------------------------------------

Result<Client::Pending> Client::begin() {
    std::lock_guard lk(mu_);
    // A broken client refuses new requests with the recorded reason.
    if (broken_) return err(*broken_);
    uint32_t id = nextId_++;
    while (table_.count(id) || abandoned_.count(id)) id = nextId_++;
    auto slot = std::make_shared<Slot>();
    table_.emplace(id, slot);
    return Pending{id, std::move(slot)};
}

Result<void> Client::post(Pending& p, const std::vector<uint8_t>& pkt) {
    if (auto w = ch_->write(pkt.data(), pkt.size()); !w) {
        // A write failure fails the whole client. The reason returned is whatever broken_ holds,
        // which is an earlier one if another thread failed first.
        fail("SFTP 通道写入失败: " + w.error());
        std::lock_guard lk(mu_);
        return err(*broken_);
    }
    (void)p;
    return {};
}

template <class Poll>
Result<Client::Reply> Client::wait(Pending& p, Poll&& stop) {
    std::unique_lock lk(mu_);
    // Sleeps at most kPollEvery at a time, so stop is asked about every 50 ms even when no reply
    // comes.
    while (!p.slot->done) {
        p.slot->cv.wait_for(lk, kPollEvery);
        if (p.slot->done) break;
        // stop runs without mu_, so it may block or take other locks without stalling the reader
        // thread.
        lk.unlock();
        std::optional<Error> e = stop();
        lk.lock();
        // done is checked again because the reply may have arrived while the lock was free; a
        // reply that arrived wins over the stop.
        if (e && !p.slot->done) {
            // Moving the id to abandoned_ turns its late reply into a dropped one instead of an
            // unknown id that would fail the client.
            if (table_.erase(p.id)) abandoned_.insert(p.id);
            return std::move(*e);
        }
    }
    // err is set only by fail; a delivered reply leaves it empty.
    if (!p.slot->err.empty()) return err(p.slot->err);
    return Reply{std::move(p.slot->reply)};
}

Result<Client::Reply> Client::wait(Pending& p) {
    std::unique_lock lk(mu_);
    p.slot->cv.wait(lk, [&] { return p.slot->done; });
    if (!p.slot->err.empty()) return err(p.slot->err);
    return Reply{std::move(p.slot->reply)};
}

void Client::abandon(Pending& p) {
    std::lock_guard lk(mu_);
    // Only an id still in table_ is moved, so a request already answered or cleared by fail leaves
    // nothing in abandoned_.
    if (table_.erase(p.id)) abandoned_.insert(p.id);
}

template <class Fill>
Result<Client::Reply> Client::call(uint8_t type, Fill&& fill) {
    auto p = begin();
    if (!p) return std::move(p).takeError();
    PacketWriter w(type);
    // Every request carries its id right after the type; fill appends the rest.
    w.u32(p->id);
    fill(w);
    if (auto r = post(*p, std::move(w).finish()); !r) return std::move(r).takeError();
    return wait(*p);
}

Result<void> Client::simple(uint8_t type, const std::string& path) {
    auto rep = call(type, [&](PacketWriter& w) { w.str(path); });
    return statusOnly(std::move(rep));
}

Result<Attrs> Client::statLike(uint8_t type, const std::string& path) {
    auto rep = call(type, [&](PacketWriter& w) { w.str(path); });
    if (!rep) return std::move(rep).takeError();
    if (rep->type() == FXP_STATUS) {
        std::string msg;
        uint32_t code = parseStatus(rep->payload(), msg);
        // A STAT must answer with ATTRS, so even an OK status is reported as a bad message.
        return statusError(code == FX_OK ? FX_BAD_MESSAGE : code, msg);
    }
    Attrs a;
    auto r = rep->payload();
    if (rep->type() != FXP_ATTRS || !r.attrs(a)) return err(kErrGarbled);
    return a;
}

Result<std::string> Client::oneName(uint8_t type, const std::string& path) {
    auto rep = call(type, [&](PacketWriter& w) { w.str(path); });
    if (!rep) return std::move(rep).takeError();
    auto r = rep->payload();
    if (rep->type() == FXP_STATUS) {
        std::string msg;
        uint32_t code = parseStatus(r, msg);
        return statusError(code == FX_OK ? FX_BAD_MESSAGE : code, msg);
    }
    uint32_t count = 0;
    std::string name;
    // Only the first name is used; its longname and attributes, and any further names, are
    // ignored. A count of 0 is garbled.
    if (rep->type() != FXP_NAME || !r.u32(count) || count < 1 || !r.str(name)) return err(kErrGarbled);
    return name;
}

Result<std::string> Client::realpath(const std::string& path) { return oneName(FXP_REALPATH, path); }
Result<std::string> Client::readlink(const std::string& path) { return oneName(FXP_READLINK, path); }
Result<Attrs> Client::stat(const std::string& path) { return statLike(FXP_STAT, path); }
Result<Attrs> Client::lstat(const std::string& path) { return statLike(FXP_LSTAT, path); }
Result<void> Client::rmdir(const std::string& path) { return simple(FXP_RMDIR, path); }
Result<void> Client::remove(const std::string& path) { return simple(FXP_REMOVE, path); }

Result<Attrs> Client::fstat(const Handle& h) { return statLike(FXP_FSTAT, h.h); }

Result<void> Client::mkdir(const std::string& path) {
    // MKDIR needs an attribute block after the path; a default Attrs is sent.
    auto rep = call(FXP_MKDIR, [&](PacketWriter& w) { w.str(path).attrs(Attrs{}); });
    return statusOnly(std::move(rep));
}

Result<void> Client::rename(const std::string& from, const std::string& to) {
    auto rep = call(FXP_RENAME, [&](PacketWriter& w) { w.str(from).str(to); });
    return statusOnly(std::move(rep));
}

Result<void> Client::posixRename(const std::string& from, const std::string& to) {
    if (!hasExtension("posix-rename@openssh.com")) return err("服务器不支持 posix-rename");
    // The extended request names the extension, then both paths, and is answered with a plain
    // status.
    auto rep = call(FXP_EXTENDED, [&](PacketWriter& w) { w.str("posix-rename@openssh.com").str(from).str(to); });
    return statusOnly(std::move(rep));
}

Result<void> Client::setPerm(const std::string& path, uint32_t perm) {
    Attrs a;
    // Only ATTR_PERMISSIONS is flagged, so the attribute block carries the mode alone.
    a.flags = ATTR_PERMISSIONS;
    a.perm = perm;
    auto rep = call(FXP_SETSTAT, [&](PacketWriter& w) { w.str(path).attrs(a); });
    return statusOnly(std::move(rep));
}

Result<void> Client::askLimits() {
    // Still inside start(), under the session's lock: a server that never answers must not
    // hold it, so this wait has the same deadline as the version exchange.
    auto p = begin();
    if (!p) return std::move(p).takeError();
    PacketWriter w(FXP_EXTENDED);
    w.u32(p->id).str("limits@openssh.com");
    // On error post has already failed the client.
    if (auto r = post(*p, std::move(w).finish()); !r) return r;
    // The deadline turns stop into a timeout: the poll returns an error once versionTimeout has
    // passed.
    auto deadline = std::chrono::steady_clock::now() + opt_.versionTimeout;
    auto rep = wait(*p, [&]() -> std::optional<Error> {
        if (std::chrono::steady_clock::now() < deadline) return std::nullopt;
        return err("SFTP 服务器没有回应 limits 请求");
    });
    if (!rep) {
        // A timeout fails the whole client, so start() returns this error with the channel closed.
        fail(rep.error());
        return std::move(rep).takeError();
    }
    // Any other reply, an error status included, keeps the default chunk sizes.
    if (rep->type() != FXP_EXTENDED_REPLY) return {};  // keep the defaults
    uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
    auto r = rep->payload();
    // A reply too short for the four counts also keeps the defaults.
    if (!r.u64(maxPacket) || !r.u64(maxRead) || !r.u64(maxWrite) || !r.u64(maxHandles)) return {};
    // OpenSSH's sftp sizes its requests the same way: the server's lengths, capped by the
    // largest packet we accept, and never below 64 bytes however small the server claims.
    auto pick = [](uint64_t v, std::size_t dflt) -> std::size_t {
        // Example with a 32 KiB default: 0 keeps 32768, 10 becomes 64, and any value above
        // kMaxChunk becomes kMaxChunk.
        if (v == 0) return dflt;
        return std::size_t(std::clamp<uint64_t>(v, 64, kMaxChunk));
    };
    // Written without mu_: this runs inside start(), before any other thread holds the client.
    readLen_ = pick(maxRead, readLen_);
    writeLen_ = pick(maxWrite, writeLen_);
    // Keeps 1024 bytes of the server's packet limit for the rest of the WRITE packet: a maxPacket
    // of 20000 caps writes at 18976. Limits of 2048 or less are not applied.
    if (maxPacket > 2048 && writeLen_ > maxPacket - 1024) writeLen_ = std::size_t(maxPacket - 1024);
    return {};
}

Result<Handle> Client::open(const std::string& path, uint32_t flags) {
    // The caller's flags go out unchanged, followed by a default attribute block.
    auto rep = call(FXP_OPEN, [&](PacketWriter& w) { w.str(path).u32(flags).attrs(Attrs{}); });
    if (!rep) return std::move(rep).takeError();
    auto r = rep->payload();
    if (rep->type() == FXP_STATUS) {
        std::string msg;
        uint32_t code = parseStatus(r, msg);
        return statusError(code == FX_OK ? FX_BAD_MESSAGE : code, msg);
    }
    Handle h;
    // The handle string is bounded by kMaxHandle.
    if (rep->type() != FXP_HANDLE || !r.str(h.h, kMaxHandle)) return err(kErrGarbled);
    return h;
}

Result<void> Client::closeHandle(const Handle& h) { return simple(FXP_CLOSE, h.h); }

void Client::closeHandleNoWait(const Handle& h) {
    // begin fails only on a broken client, where the CLOSE could not be sent anyway.
    auto p = begin();
    if (!p) return;
    PacketWriter w(FXP_CLOSE);
    w.u32(p->id).str(h.h);
    // Abandoned before posting, so its reply, however soon it comes, is dropped and no slot stays
    // in table_. The post's result is ignored; a failed write has already failed the client.
    abandon(*p);
    (void)post(*p, std::move(w).finish());
}

Result<std::vector<DirEntry>> Client::readDir(const std::string& path) {
    Handle h;
    {
        auto rep = call(FXP_OPENDIR, [&](PacketWriter& w) { w.str(path); });
        if (!rep) return std::move(rep).takeError();
        auto r = rep->payload();
        if (rep->type() == FXP_STATUS) {
            std::string msg;
            uint32_t code = parseStatus(r, msg);
            return statusError(code == FX_OK ? FX_BAD_MESSAGE : code, msg);
        }
        if (rep->type() != FXP_HANDLE || !r.str(h.h, kMaxHandle)) return err(kErrGarbled);
    }
    std::vector<DirEntry> out;
    // The listing loop runs in a lambda so every exit, success or error, reaches the single CLOSE
    // below.
    auto result = [&]() -> Result<void> {
        for (;;) {
            auto rep = call(FXP_READDIR, [&](PacketWriter& w) { w.str(h.h); });
            if (!rep) return std::move(rep).takeError();
            auto r = rep->payload();
            if (rep->type() == FXP_STATUS) {
                std::string msg;
                uint32_t code = parseStatus(r, msg);
                // EOF is the normal end of a listing.
                if (code == FX_EOF) return {};
                return statusError(code == FX_OK ? FX_BAD_MESSAGE : code, msg);
            }
            uint32_t count = 0;
            if (rep->type() != FXP_NAME || !r.u32(count)) return err(kErrGarbled);
            // Each entry takes at least 12 bytes (two empty strings and the attribute flags).
            if (count > r.left() / 12) return err(kErrGarbled);
            for (uint32_t i = 0; i < count; ++i) {
                DirEntry e;
                const uint8_t* lp = nullptr;
                std::size_t ln = 0;
                // The longname is read only to get past it.
                if (!r.str(e.name) || !r.view(lp, ln) || !r.attrs(e.attrs)) return err(kErrGarbled);
                // Skipped names neither appear in the result nor count toward maxDirEntries.
                if (!validName(e.name)) continue;
                if (out.size() >= opt_.maxDirEntries)
                    return err("目录条目过多（超过 " + std::to_string(opt_.maxDirEntries) + " 项）");
                out.push_back(std::move(e));
            }
            if (count == 0) return err(kErrGarbled);  // would loop for ever
        }
    }();
    // The directory handle is closed without a wait, whether or not the listing succeeded.
    closeHandleNoWait(h);
    if (!result) return std::move(result).takeError();
    return out;
}

// --- whole-file copies -----------------------------------------------------------------------

Result<uint64_t> Client::download(const Handle& h, Sink& sink, uint64_t sizeHint) {
    // One outstanding READ. Its offset and length let a short reply be resumed.
    struct Req {
        uint64_t off;
        uint32_t len;
        bool probe;  // past the expected end: asks whether the file grew
        Pending p;
    };
    // Replies are taken from the front in issue order, which keeps the sink's bytes in file order.
    std::deque<Req> q;
    std::size_t asked = 0;  // bytes of the requests in q
    // On any error the outstanding READs are abandoned, so their late replies are dropped rather
    // than failing the client.
    auto abandonAll = [&] {
        for (auto& r : q) abandon(r.p);
        q.clear();
        asked = 0;
    };
    auto issue = [&](uint64_t off, uint32_t len, bool probe, bool front) -> Result<void> {
        auto p = begin();
        if (!p) return std::move(p).takeError();
        // The capacity covers the packet's fixed fields plus the handle.
        PacketWriter w(FXP_READ, 32 + h.h.size());
        w.u32(p->id).str(h.h).u64(off).u32(len);
        if (auto r = post(*p, std::move(w).finish()); !r) return r;
        Req rq{off, len, probe, std::move(*p)};
        asked += len;
        if (front) q.push_front(std::move(rq));
        else q.push_back(std::move(rq));
        return {};
    };
    auto stop = [&] { return sink.interrupted(); };

    uint64_t next = 0, copied = 0;
    // Requests past the expected size: one at first, so that a file of the expected size costs
    // one extra READ (answered with EOF in the same round trip); doubled while the file keeps
    // growing past it.
    std::size_t probes = 0, probesAllowed = 1;
    for (;;) {
        // Example: with a hint of 100000 and a readLen_ of 32768, READs go out at 0, 32768 and
        // 65536 for 32768 bytes each, then at 98304 for the last 1696. One probe of 32768 follows
        // at 100000; the next probe stops the loop because probes has reached probesAllowed.
        while (q.size() < opt_.maxInFlight) {
            uint64_t len = readLen_;
            bool probe = next >= sizeHint;
            if (!probe) len = std::min<uint64_t>(len, sizeHint - next);
            else if (probes >= probesAllowed) break;
            // The byte cap never blocks the first request, so a chunk larger than maxInFlightBytes
            // still makes progress.
            if (!q.empty() && asked + len > opt_.maxInFlightBytes) break;
            if (auto r = issue(next, uint32_t(len), probe, false); !r) {
                abandonAll();
                return std::move(r).takeError();
            }
            if (probe) ++probes;
            next += len;
        }
        if (q.empty()) return copied;
        Req rq = std::move(q.front());
        q.pop_front();
        asked -= rq.len;
        // probes counts only the probes still outstanding, so taking one lets another be issued.
        if (rq.probe) --probes;
        auto rep = wait(rq.p, stop);
        if (!rep) {
            abandonAll();
            return std::move(rep).takeError();
        }
        auto r = rep->payload();
        if (rep->type() == FXP_STATUS) {
            std::string msg;
            uint32_t code = parseStatus(r, msg);
            abandonAll();  // everything after an EOF lies past it too
            // EOF at any offset ends the copy successfully with the bytes written so far, even
            // before sizeHint.
            if (code == FX_EOF) return copied;
            return statusError(code == FX_OK ? FX_BAD_MESSAGE : code, msg);
        }
        const uint8_t* data = nullptr;
        std::size_t n = 0;
        // An empty DATA would never advance, and one longer than asked cannot answer this request,
        // so both are garbled.
        if (rep->type() != FXP_DATA || !r.view(data, n) || n == 0 || n > rq.len) {
            abandonAll();
            return err(kErrGarbled);
        }
        if (auto w = sink.write(data, n); !w) {
            abandonAll();
            return std::move(w).takeError();
        }
        copied += n;
        if (n < rq.len) {
            // A short read: ask for the rest before anything after it is taken.
            if (auto s = issue(rq.off + n, uint32_t(rq.len - n), rq.probe, true); !s) {
                abandonAll();
                return std::move(s).takeError();
            }
            // The remainder keeps the probe flag, so it still counts against probesAllowed.
            if (rq.probe) ++probes;
        } else if (rq.probe) {
            // A full probe means the file extends past the hint, so twice as many probes are
            // allowed: 1, 2, 4 and so on, up to maxInFlight.
            probesAllowed = std::min(probesAllowed * 2, opt_.maxInFlight);
        }
    }
}

Result<uint64_t> Client::uploadThenClose(const Handle& h, Source& src) {
    // WRITE replies are awaited in the order sent; lens mirrors q so that sent drops by each
    // answered write.
    std::deque<Pending> q;
    std::deque<std::size_t> lens;  // bytes of each WRITE in q
    std::size_t sent = 0;
    // Holds only the first error; later ones are not recorded.
    std::optional<Error> failure;
    std::optional<Pending> closeP;
    auto stop = [&] { return src.interrupted(); };
    // CLOSE is posted at most once, and closeP keeps it so that its answer is awaited last.
    auto sendClose = [&]() {
        auto p = begin();
        if (!p) {
            if (!failure) failure = std::move(p).takeError();
            return;
        }
        PacketWriter w(FXP_CLOSE);
        w.u32(p->id).str(h.h);
        if (auto r = post(*p, std::move(w).finish()); !r) {
            abandon(*p);
            if (!failure) failure = std::move(r).takeError();
            return;
        }
        closeP = std::move(*p);
    };
    auto drop = [&](Pending& p) {  // a request that was never sent
        std::lock_guard lk(mu_);
        // Erased rather than abandoned, since no reply will ever come for an id that was never
        // sent.
        table_.erase(p.id);
    };

    uint64_t off = 0;
    bool end = false;
    for (;;) {
        // Keeps issuing WRITEs until the source ends, an error occurs or an in-flight limit is
        // reached. As in download, an empty queue always lets one through.
        while (!end && !failure && q.size() < opt_.maxInFlight &&
               (q.empty() || sent + writeLen_ <= opt_.maxInFlightBytes)) {
            auto p = begin();
            if (!p) {
                failure = std::move(p).takeError();
                break;
            }
            PacketWriter w(FXP_WRITE, 64 + h.h.size() + writeLen_);
            w.u32(p->id).str(h.h).u64(off);
            // The length is written as 0 and patched once the source has filled the data, so the
            // bytes are read straight into the packet.
            std::size_t lenAt = w.size();
            w.u32(0);
            uint8_t* dst = w.grow(writeLen_);
            std::size_t got = 0;
            // The source is read until the chunk is full or reports the end, so every WRITE but
            // the last carries writeLen_ bytes.
            while (got < writeLen_) {
                auto n = src.read(dst + got, writeLen_ - got);
                if (!n) {
                    failure = std::move(n).takeError();
                    break;
                }
                if (n.value() == 0) {
                    end = true;
                    break;
                }
                got += n.value();
            }
            // A source ending exactly at a chunk boundary leaves an empty final chunk; its request
            // is dropped and no WRITE is sent.
            if (failure || got == 0) {
                drop(*p);
                break;
            }
            // Example: with a writeLen_ of 32768 and 1000 bytes read, the packet shrinks by 31768
            // and its length field becomes 1000.
            w.shrink(writeLen_ - got);
            w.patchU32(lenAt, uint32_t(got));
            if (auto r = post(*p, std::move(w).finish()); !r) {
                drop(*p);
                failure = std::move(r).takeError();
                break;
            }
            off += got;
            q.push_back(std::move(*p));
            lens.push_back(got);
            sent += got;
        }
        // CLOSE is posted right after the last WRITE, while earlier WRITEs are still unanswered.
        if (end && !closeP && !failure) sendClose();
        if (q.empty()) break;
        Pending p = std::move(q.front());
        q.pop_front();
        sent -= lens.front();
        lens.pop_front();
        // stop lets a cancelled upload return without the server's answer.
        auto rep = wait(p, stop);
        if (!rep) {
            failure = std::move(rep).takeError();
        } else if (rep->type() != FXP_STATUS) {
            failure = err(kErrGarbled);
        } else {
            std::string msg;
            uint32_t code = parseStatus(rep->payload(), msg);
            if (code != FX_OK) failure = statusError(code, msg);
        }
        if (failure) {
            // After a failure the remaining WRITEs are abandoned, not awaited.
            for (auto& x : q) abandon(x);
            q.clear();
            break;
        }
    }
    // Reached without a CLOSE only after a failure. It is still sent, and since failure is already
    // set, its own errors cannot replace the first one.
    if (!closeP) sendClose();
    Result<void> closed;
    if (closeP) {
        auto rep = wait(*closeP, stop);
        if (!rep) {
            closed = std::move(rep).takeError();
        } else if (rep->type() != FXP_STATUS) {
            closed = err(kErrGarbled);
        } else {
            std::string msg;
            uint32_t code = parseStatus(rep->payload(), msg);
            if (code != FX_OK) closed = statusError(code, msg);
        }
    }
    // The copy's error wins over the close's. On success every WRITE was answered OK, so off is
    // the byte count the server accepted.
    if (failure) return std::move(*failure);
    if (!closed) return std::move(closed).takeError();
    return off;
}

}  // namespace qv::sftp
