/*
 * Runs an in-process fake SFTP server on one end of a Unix socket pair. The constructor starts a
 * thread in loop(), which reads length-prefixed packets, answers INIT from the Config itself and
 * passes every other packet to the test's Handler as a FakeRequest. The handler replies through
 * status, handle, data, attrs and names, which build bodies with Pkt and send them framed under a
 * mutex. channel() gives the other socket end to the code under test as an FdChannel. The
 * destructor shuts the socket down so that loop() ends before the join.
 */
#include "support/sftp_fake_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/sftp_channel.h"

namespace qv::test {

Pkt& Pkt::u32(uint32_t v) {
    // Big-endian, most significant byte first: 0x01020304 is appended as the bytes 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xFF));
    return *this;
}

Pkt& Pkt::u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    return u32(uint32_t(v));
}

Pkt& Pkt::str(const std::string& s) {
    u32(uint32_t(s.size()));
    b += s;
    return *this;
}

// Writes the flag word, then the 64-bit size, then the 32-bit permissions, in the order the flags
// announce them.
Pkt& Pkt::attrs(uint32_t perm, uint64_t size) { return u32(0x1 | 0x4).u64(size).u32(perm); }

// Builds a fresh Pkt holding only the 4-byte length and puts it before the body; a nonzero lie
// replaces the true length so that a test can send a mismatched frame.
std::string Pkt::wire(uint32_t lie) const {
    Pkt p(0);
    p.b.clear();
    p.u32(lie ? lie : uint32_t(b.size()));
    return p.b + b;
}

// Reads the first length-prefixed string of args: with args "\0\0\0\x03abc..." it returns "abc",
// and it returns empty when fewer than 4 bytes are present or the length runs past the end.
std::string FakeRequest::str0() const {
    if (args.size() < 4) return {};
    uint32_t n = uint32_t(uint8_t(args[0])) << 24 | uint32_t(uint8_t(args[1])) << 16 |
                 uint32_t(uint8_t(args[2])) << 8 | uint8_t(args[3]);
    if (n > args.size() - 4) return {};
    return args.substr(4, n);
}

FakeSftpServer::FakeSftpServer(Config cfg, Handler h) : cfg_(std::move(cfg)), h_(std::move(h)) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    fd_ = sv[0];
    clientFd_ = sv[1];
    t_ = std::thread([this] { loop(); });
}

// The shutdown makes the blocked read in loop() return, so the join cannot hang; clientFd_ is
// closed here only if channel() never took it.
FakeSftpServer::~FakeSftpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    ::close(fd_);
    if (clientFd_ >= 0) ::close(clientFd_);
}

std::unique_ptr<ByteChannel> FakeSftpServer::channel() {
    int fd = clientFd_;
    clientFd_ = -1;
    return std::make_unique<FdChannel>(fd, fd);
}

void FakeSftpServer::send(const std::string& wire) {
    std::lock_guard lk(wmu_);
    std::size_t off = 0;
    while (off < wire.size()) {
        ssize_t k = ::send(fd_, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        // A send error or a closed peer drops the rest of the packet without a report;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        if (k <= 0) return;
        off += std::size_t(k);
    }
}

void FakeSftpServer::status(uint32_t id, uint32_t code, const std::string& msg) {
    send(Pkt(101).u32(id).u32(code).str(msg).str("").wire());
}

void FakeSftpServer::handle(uint32_t id, const std::string& h) { send(Pkt(102).u32(id).str(h).wire()); }

void FakeSftpServer::data(uint32_t id, const std::string& bytes) { send(Pkt(103).u32(id).str(bytes).wire()); }

void FakeSftpServer::attrs(uint32_t id, uint32_t perm, uint64_t size) {
    send(Pkt(105).u32(id).attrs(perm, size).wire());
}

void FakeSftpServer::names(uint32_t id, const std::vector<std::string>& ns, uint32_t perm) {
    Pkt p(104);
    p.u32(id).u32(uint32_t(ns.size()));
    // Every entry gets its name, a fixed longname, and attrs with size 4 and the shared
    // permissions.
    for (const auto& n : ns) p.str(n).str("longname").attrs(perm, 4);
    send(p.wire());
}

void FakeSftpServer::loop() {
    auto readAll = [this](char* dst, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::read(fd_, dst, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            dst += k;
            n -= std::size_t(k);
        }
        return true;
    };
    for (;;) {
        unsigned char hdr[4];
        if (!readAll(reinterpret_cast<char*>(hdr), 4)) break;
        uint32_t len = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
        // A zero length, a length over 1 MiB or a short read ends the loop, and with it the
        // server.
        if (len == 0 || len > (1u << 20)) break;
        std::string body(len, '\0');
        if (!readAll(body.data(), len)) break;
        uint8_t type = uint8_t(body[0]);
        if (type == 1) {  // INIT
            // With answerInit off, INIT gets no reply, so the client waits for a version that
            // never comes.
            if (!cfg_.answerInit) continue;
            Pkt v(2);
            v.u32(cfg_.version);
            for (const auto& [n, d] : cfg_.extensions) v.str(n).str(d);
            send(v.wire());
            continue;
        }
        // Every other packet must hold at least the type byte and a 4-byte id.
        if (len < 5) break;
        FakeRequest r;
        r.type = type;
        r.id = uint32_t(uint8_t(body[1])) << 24 | uint32_t(uint8_t(body[2])) << 16 |
               uint32_t(uint8_t(body[3])) << 8 | uint8_t(body[4]);
        r.args = body.substr(5);
        // Counted before the handler runs, and only for non-INIT packets.
        ++requests;
        h_(*this, r);
    }
    // Set however the loop ended, whether by peer close, shutdown or a bad frame.
    peerClosed = true;
}

}  // namespace qv::test
