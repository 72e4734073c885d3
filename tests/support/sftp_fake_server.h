// A scripted SFTP server in the test process, for what a real server never does: lying lengths,
// replies to ids nobody asked for, names with "/" or "..", silence, listings without end.
// It speaks over a socket pair; the client gets the other end as a ByteChannel. Packets are
// built here by hand, independent of the client's own encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytechannel.h"

namespace qv::test {

// Raw packet building for the fixture: big-endian numbers and length-prefixed strings.
struct Pkt {
    std::string b;
    explicit Pkt(uint8_t type) { b.push_back(char(type)); }
    Pkt& u32(uint32_t v);
    Pkt& u64(uint64_t v);
    Pkt& str(const std::string& s);
    Pkt& raw(const std::string& s) { b += s; return *this; }
    // Attributes with the permissions (and size) set.
    Pkt& attrs(uint32_t perm, uint64_t size = 0);
    // The packet with its length prefix; `lie` replaces the true length when non-zero.
    std::string wire(uint32_t lie = 0) const;
};

struct FakeRequest {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string args;  // everything after the id
    // The first string argument (a path or a handle).
    std::string str0() const;
};

class FakeSftpServer {
public:
    using Handler = std::function<void(FakeSftpServer&, const FakeRequest&)>;

    struct Config {
        bool answerInit = true;
        uint32_t version = 3;
        std::vector<std::pair<std::string, std::string>> extensions;
    };

    explicit FakeSftpServer(Handler h) : FakeSftpServer(Config{}, std::move(h)) {}
    FakeSftpServer(Config cfg, Handler h);
    ~FakeSftpServer();

    // The client's end; can be taken once.
    std::unique_ptr<ByteChannel> channel();

    void send(const std::string& wire);
    void status(uint32_t id, uint32_t code, const std::string& msg = "");
    void handle(uint32_t id, const std::string& h);
    void data(uint32_t id, const std::string& bytes);
    void attrs(uint32_t id, uint32_t perm, uint64_t size = 0);
    void names(uint32_t id, const std::vector<std::string>& names, uint32_t perm = 0100644);

    std::atomic<int> requests{0};
    std::atomic<bool> peerClosed{false};  // the client closed its end

private:
    void loop();
    Config cfg_;
    Handler h_;
    int fd_ = -1, clientFd_ = -1;
    std::mutex wmu_;
    std::thread t_;
};

}  // namespace qv::test
