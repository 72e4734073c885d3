// Small SSH peers for the cases a real sshd cannot produce.
//
// FakeSshServer is built on libssh's server API: a password or keyboard-interactive login with
// several prompts in one request, and pre-login banner messages of given sizes. After the login
// it only answers "no" to whatever the client asks.
//
// RawServer speaks just enough of the protocol by hand to misbehave: it never sends its version,
// sends garbage instead, drops the connection during the key exchange, or offers only a host key
// algorithm nobody knows.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class FakeSshServer {
public:
    struct Options {
        std::string user = "tester";
        std::string password = "s3cret-pw";
        // > 0: only keyboard-interactive, asking this many prompts in one request.
        int kbdPrompts = 0;
        // Banner messages sent, in order, before the answer to the first login request; message i
        // is bannerSizes[i] bytes of a letter of its own.
        std::vector<std::size_t> bannerSizes;
    };

    explicit FakeSshServer(Options o);
    ~FakeSshServer();
    FakeSshServer(const FakeSshServer&) = delete;
    FakeSshServer& operator=(const FakeSshServer&) = delete;

    bool start();
    void stop();
    int port() const { return port_; }
    // The text of banner message i.
    std::string banner(std::size_t i) const;
    // How many logins succeeded.
    int logins() const { return logins_.load(); }

private:
    void serve(void* session);
    Options o_;
    void* bind_ = nullptr;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
    std::atomic<int> logins_{0};
    std::atomic<bool> stop_{false};
};

class RawServer {
public:
    enum class Mode {
        Silent,           // accepts and never writes a byte
        Garbage,          // writes lines of noise instead of an identification string
        DropInKex,        // sends a version, reads the client's, then closes
        UnknownHostKey,   // offers only the host key algorithm "ssh-unknown@example.com"
    };
    explicit RawServer(Mode m) : mode_(m) {}
    ~RawServer();
    bool start();
    void stop();
    int port() const { return port_; }

private:
    void serve(int fd);
    Mode mode_;
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
    std::atomic<bool> stop_{false};
};

}  // namespace qvtest
