/*
 * Runs two kinds of loopback SSH peers for tests. Each has an acceptor thread that starts one
 * handler thread per connection and keeps it in a vector until stop() joins it. FakeSshServer
 * makes a fresh host key on each start and lets libssh do the key exchange, then answers login
 * requests by hand: it sends the configured banners once, and it checks the user and password, or
 * it sends every keyboard-interactive prompt in one request and checks each answer against the
 * password. RawServer writes canned bytes for its mode on a plain socket, then drains the
 * connection until the peer closes or the stop flag is set. Both stop() methods shut the listening
 * socket down so the blocked accept returns, then join the acceptor and the handlers before
 * releasing the listener.
 */
#include "ssh_fake_server.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvtest {

FakeSshServer::FakeSshServer(Options o) : o_(std::move(o)) {}
FakeSshServer::~FakeSshServer() { stop(); }

std::string FakeSshServer::banner(std::size_t i) const {
    // Message i is its size repeated in one letter, cycling through a to z; for i = 27 the letter
    // is 'b'. at() throws when i is past the end of bannerSizes.
    return std::string(o_.bannerSizes.at(i), static_cast<char>('a' + i % 26));
}

bool FakeSshServer::start() {
    ssh_bind b = ssh_bind_new();
    ssh_key hk = nullptr;
    // A new Ed25519 host key is made on every start and held only in memory, so no key files are
    // involved.
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hk) != SSH_OK) return false;
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, hk);  // the bind owns the key now
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    int any = 0;
    // Port 0 lets the kernel pick a free port; getsockname below reads which one it picked.
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &any);
    if (ssh_bind_listen(b) != SSH_OK) {
        ssh_bind_free(b);
        return false;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(ssh_bind_get_fd(b), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    bind_ = b;
    // The acceptor loops until accept fails, which stop() causes by shutting the listening socket
    // down. handlers_ is appended to only from this thread, and stop() touches it only after
    // joining this thread.
    acceptor_ = std::thread([this, b] {
        while (!stop_) {
            ssh_session s = ssh_new();
            if (ssh_bind_accept(b, s) != SSH_OK) {
                ssh_free(s);
                break;
            }
            handlers_.emplace_back([this, s] { serve(s); });
        }
    });
    return true;
}

void FakeSshServer::serve(void* sp) {
    auto s = static_cast<ssh_session>(sp);
    if (ssh_handle_key_exchange(s) != SSH_OK) {
        ssh_free(s);
        return;
    }
    // Only one method is offered: keyboard-interactive when prompts are configured, password
    // otherwise. The same value is repeated in every refusal below.
    const int methods = o_.kbdPrompts > 0 ? SSH_AUTH_METHOD_INTERACTIVE : SSH_AUTH_METHOD_PASSWORD;
    ssh_set_auth_methods(s, methods);
    bool bannersSent = false;
    bool authed = false;
    std::string kbdUser;  // the answers to a prompt carry no user name: the request had it
    // ssh_message_get returns null once the session ends, which ends this loop and the handler.
    while (ssh_message m = ssh_message_get(s)) {
        if (!authed && ssh_message_type(m) == SSH_REQUEST_AUTH) {
            // Banners go out only before the reply to the first auth request, even if that request
            // is then refused.
            if (!bannersSent) {
                for (std::size_t i = 0; i < o_.bannerSizes.size(); ++i) {
                    ssh_string t = ssh_string_from_char(banner(i).c_str());
                    ssh_send_issue_banner(s, t);
                    ssh_string_free(t);
                }
                bannersSent = true;
            }
            const char* u = ssh_message_auth_user(m);
            // A missing user name compares as the empty text.
            const bool userOk = o_.user == (u != nullptr ? u : "");
            const int sub = ssh_message_subtype(m);
            if (o_.kbdPrompts > 0 && sub == SSH_AUTH_METHOD_INTERACTIVE) {
                // A request that is not a response starts the exchange: its user is remembered and
                // all prompts are sent at once, named "Code 1: ", "Code 2: " and so on.
                if (ssh_message_auth_kbdint_is_response(m) == 0) {
                    kbdUser = u != nullptr ? u : "";
                    std::vector<std::string> texts;
                    std::vector<const char*> prompts;
                    std::vector<char> echo;
                    for (int i = 0; i < o_.kbdPrompts; ++i) texts.push_back("Code " + std::to_string(i + 1) + ": ");
                    for (auto& t : texts) {
                        prompts.push_back(t.c_str());
                        // The echo flag is the running count mod 2, so three prompts get the flags
                        // 1, 0, 1.
                        echo.push_back(static_cast<char>(prompts.size() % 2));  // mixed echo flags
                    }
                    ssh_message_auth_interactive_request(m, "login", "answer every prompt", static_cast<unsigned>(o_.kbdPrompts),
                                                         prompts.data(), echo.data());
                } else {
                    // The response passes only if the remembered user matches, the number of
                    // answers equals the number of prompts asked, and every answer equals the
                    // password.
                    bool ok = kbdUser == o_.user && ssh_userauth_kbdint_getnanswers(s) == o_.kbdPrompts;
                    for (int i = 0; ok && i < o_.kbdPrompts; ++i) {
                        const char* ans = ssh_userauth_kbdint_getanswer(s, static_cast<unsigned>(i));
                        ok = ans != nullptr && o_.password == ans;
                    }
                    if (ok) {
                        ssh_message_auth_reply_success(m, 0);
                        authed = true;
                        logins_.fetch_add(1);
                    } else {
                        ssh_message_auth_set_methods(m, methods);
                        ssh_message_reply_default(m);
                    }
                }
            } else if (o_.kbdPrompts == 0 && sub == SSH_AUTH_METHOD_PASSWORD && userOk &&
                       o_.password == (ssh_message_auth_password(m) ? ssh_message_auth_password(m) : "")) {
                ssh_message_auth_reply_success(m, 0);
                authed = true;
                logins_.fetch_add(1);
            } else {
                // Any other request gets the default refusal with the single allowed method
                // listed, so the client may try again. This covers a wrong method, user or
                // password, and a keyboard-interactive request when no prompts are configured.
                ssh_message_auth_set_methods(m, methods);
                ssh_message_reply_default(m);
            }
        } else {
            // After login, every message gets the default reply, which refuses it. Before login,
            // the same happens to anything that is not an auth request.
            ssh_message_reply_default(m);
        }
        ssh_message_free(m);
    }
    ssh_disconnect(s);
    ssh_free(s);
}

void FakeSshServer::stop() {
    // stop() does nothing when start never succeeded or stop already ran, so the destructor can
    // call it again.
    if (bind_ == nullptr) return;
    stop_ = true;
    // Shutting down the listening socket makes the blocked ssh_bind_accept fail, which ends the
    // acceptor loop.
    auto b = static_cast<ssh_bind>(bind_);
    ::shutdown(ssh_bind_get_fd(b), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    // Sessions are not interrupted here: each join waits until its handler's message loop ends.
    for (auto& t : handlers_)
        if (t.joinable()) t.join();
    ssh_bind_free(b);
    bind_ = nullptr;
}

// ------------------------------------------------------------------------------------------------

RawServer::~RawServer() { stop(); }

bool RawServer::start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel chooses the port. The listen backlog is 16.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 16) != 0) return false;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The acceptor returns on a failed accept, or once stop_ is set, closing a connection accepted
    // after stop.
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0 || stop_) {
                if (fd >= 0) close(fd);
                return;
            }
            handlers_.emplace_back([this, fd] { serve(fd); });
        }
    });
    return true;
}

namespace {
void putU32(std::string& s, uint32_t v) {
    // Writes big-endian: 0x01020304 becomes the bytes 01 02 03 04.
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putStr(std::string& s, const std::string& v) {
    // Writes an SSH string, a four-byte length followed by the bytes; the empty text becomes 00 00
    // 00 00.
    putU32(s, static_cast<uint32_t>(v.size()));
    s += v;
}
// Waits until the peer closes or the server stops.
void drain(int fd, const std::atomic<bool>& stop) {
    char buf[4096];
    // Polls in 100 ms steps, so a set stop flag is noticed within about that long. A read
    // returning 0 (the peer closed) or an error ends the wait.
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) return;
    }
}
}  // namespace

void RawServer::serve(int fd) {
    // Write results are ignored, and a short write is not retried.
    auto send = [&](const std::string& s) { (void)!write(fd, s.data(), s.size()); };
    switch (mode_) {
        // Silent writes nothing and goes straight to draining.
        case Mode::Silent:
            break;
        case Mode::Garbage:
            // Lines before the version are allowed; a version line of nonsense is not.
            send("HTTP/1.1 400 Bad Request\r\n\r\nSSH-9.9-\x01\x02garbage\r\n");
            break;
        case Mode::DropInKex: {
            // This mode returns before drain, so the connection closes right after the server
            // reads the client's first bytes.
            send("SSH-2.0-Dropper_1.0\r\n");
            char buf[2048];
            (void)!read(fd, buf, sizeof buf);  // the client's version (and maybe its KEXINIT)
            close(fd);
            return;
        }
        case Mode::UnknownHostKey: {
            send("SSH-2.0-Odd_1.0\r\n");
            std::string payload;
            payload.push_back(20);  // SSH_MSG_KEXINIT
            // The sixteen-byte cookie.
            payload += std::string(16, '\x42');
            // The name lists follow the protocol order: key exchange, host key, cipher each
            // direction, MAC each direction, compression each direction, then the two empty
            // language lists.
            putStr(payload, "curve25519-sha256,ecdh-sha2-nistp256,diffie-hellman-group14-sha256");
            putStr(payload, "ssh-unknown@example.com");
            putStr(payload, "aes128-ctr");
            putStr(payload, "aes128-ctr");
            putStr(payload, "hmac-sha2-256");
            putStr(payload, "hmac-sha2-256");
            putStr(payload, "none");
            putStr(payload, "none");
            putStr(payload, "");
            putStr(payload, "");
            // first_kex_packet_follows is false, followed by the reserved zero word.
            payload.push_back(0);
            putU32(payload, 0);
            // The padding makes the length field, padding byte, payload and padding a multiple of
            // 8, with at least 4 padding bytes. A 150-byte payload gives 8 - 155 % 8 = 5, for 160
            // bytes in all; a result below 4 gains 8 more.
            std::size_t pad = 8 - ((payload.size() + 5) % 8);
            if (pad < 4) pad += 8;
            std::string pkt;
            // The length counts the padding byte, payload and padding, but not itself. No MAC
            // follows, since nothing is encrypted yet.
            putU32(pkt, static_cast<uint32_t>(payload.size() + pad + 1));
            pkt.push_back(static_cast<char>(pad));
            pkt += payload;
            pkt += std::string(pad, '\0');
            send(pkt);
            break;
        }
    }
    // Every mode except DropInKex then keeps the connection open until the client closes or stop
    // is set.
    drain(fd, stop_);
    close(fd);
}

void RawServer::stop() {
    if (listen_ < 0) return;
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // The listener is closed only after all threads are joined, because the acceptor uses it until
    // it returns.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : handlers_)
        if (t.joinable()) t.join();
    close(listen_);
    listen_ = -1;
}

}  // namespace qvtest
