// Browser mode, end to end: the real `quorvel` binary started with QUORVEL_SERVE, driven by an
// HTTP/WebSocket client the way a browser or a script would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>  // before Boost 1.74's asio, which uses std::exchange without including it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "common/json.h"
#include "shell/page_assets.h"

// The process environment, which Program walks to build the child's environment.
extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using qv::json;

// ------------------------------------------------------------------------------------------------
// The program under test, as a child process with its standard streams on pipes.

using Env = std::map<std::string, std::string>;

// Owns one child process running the binary, a throwaway home directory passed as QUORVEL_HOME,
// and the read ends of its stdout and stderr pipes; the destructor kills an unreaped child and
// deletes the directory, so each program and its data go away with the object.
class Program {
public:
    // `env` entries are added to a copy of our environment from which every QUORVEL_* variable and
    // the display variables are removed (no display: the program must not try to open one).
    explicit Program(const Env& env) {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/qv-serve-test-XXXXXX";
        home_ = mkdtemp(tmpl);
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            // rfind(prefix, 0) can only match at position 0, which makes it a starts-with test;
            // QUORVEL_HOME is dropped here too and set again below, so the child never sees the
            // caller's data folder.
            if (v.rfind("QUORVEL_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)
                continue;
            vars.push_back(v);
        }
        // Every run gets its own empty home, so tests never see each other's vault files.
        vars.push_back("QUORVEL_HOME=" + home_);
        for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

        int out[2], err[2];
        // O_CLOEXEC keeps the original pipe descriptors out of the exec'd program; the copies dup2
        // makes on 1 and 2 do not carry the flag, so only those survive execve.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            // Standard input is not redirected; only stdout and stderr are captured.
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> envp;
            for (auto& v : vars) envp.push_back(v.data());
            envp.push_back(nullptr);
            const char* path = QV_BINARY_DIR "/quorvel";
            char* argv[] = {const_cast<char*>(path), nullptr};
            // argv[0] is the full path, and envp is the filtered list built above, not environ.
            execve(path, argv, envp.data());
            // Reached only if execve failed; _exit skips the forked copy of the test's atexit
            // handlers and stdio buffers, and 127 is the code waitExit then reports.
            _exit(127);
        }
        // Closing the parent's write ends lets read return 0 once the child closes its copies,
        // which is what ends drain before its timeout.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Program() {
        // exited_ is set only by waitExit or running after a successful waitpid; otherwise the
        // child is killed and reaped so no zombie outlives the test.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(home_, ec);
    }

    const std::string& home() const { return home_; }
    pid_t pid() const { return pid_; }

    // The first line on standard output, without its newline; nullopt when none comes in time.
    std::optional<std::string> firstLine(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Bytes read past the first newline stay in outBuf_, so a later restOfStdout still returns
        // them; for example a read of "URL\nmore" gives "URL" here and leaves "more" buffered.
        while (outBuf_.find('\n') == std::string::npos) {
            // One deadline covers all reads, so many small chunks cannot stretch the wait past
            // timeout.
            if (!readSome(out_, outBuf_, deadline)) return std::nullopt;
        }
        auto nl = outBuf_.find('\n');
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
    }

    // Everything still to come on standard output / error, until the program closes them.
    std::string restOfStdout(std::chrono::milliseconds timeout = 20s) { return drain(out_, outBuf_, timeout); }
    std::string restOfStderr(std::chrono::milliseconds timeout = 20s) { return drain(err_, errBuf_, timeout); }

    // The exit code, or -1 when the program did not exit normally within `timeout`.
    int waitExit(std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls every 10 ms with WNOHANG because waitpid itself has no timeout; -1 comes back both
        // on timeout and when a signal ended the child.
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // exited_ is set for a signal death as well, so the destructor will not signal an
                // already reaped pid.
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(10000);
        }
        return -1;
    }

    bool running() {
        if (exited_) return false;
        int st = 0;
        // Reaps the child if it has exited, so a dead program reads as not running instead of
        // lingering as a zombie.
        if (waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
        return !exited_;
    }

private:
    static bool readSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
        // The time left is recomputed on each call and truncated to whole milliseconds; less than
        // 1 ms left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // False on timeout or poll error; a hang-up also counts as readable, and read then returns
        // 0 below.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char tmp[4096];
        ssize_t n = read(fd, tmp, sizeof tmp);
        // Zero means the writer closed the pipe and negative is a read error; either one ends a
        // drain loop.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    // Reads until end of file or the deadline, whichever comes first, then hands back everything
    // buffered and leaves the buffer empty through std::exchange.
    static std::string drain(int fd, std::string& buf, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(fd, buf, deadline)) {
        }
        return std::exchange(buf, {});
    }

    std::string home_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int out_ = -1, err_ = -1;
    std::string outBuf_, errBuf_;
};

// One printed address split into its parts; host keeps the brackets of [::1] so it can be reused
// as a Host value.
struct ServedURL {
    std::string host;
    uint16_t port = 0;
    std::string token;  // as printed (URL-encoded form)
};

std::optional<ServedURL> parseURL(const std::string& line) {
    // Anchored at both ends: the host is a 127.x.x.x address, localhost or [::1], then a decimal
    // port, then non-space token characters after "#token=" running to the end of the line.
    static const std::regex re(R"(^http://(127\.\d+\.\d+\.\d+|localhost|\[::1\]):(\d+)/#token=(\S+)$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return std::nullopt;
    // m[1] to m[3] are the host, port and token groups; the token is kept encoded, as printed.
    return ServedURL{m[1], static_cast<uint16_t>(std::stoi(m[2])), m[3]};
}

// ------------------------------------------------------------------------------------------------
// Client side.

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection. `host` nullopt sends no Host header at all.
http::response<http::string_body> request(const std::string& ip, uint16_t port, const std::string& target,
                                          const std::optional<std::string>& host, const Headers& extra = {}) {
    // A fresh io_context and connection per call, so requests share no state and the server sees
    // each on a new connection.
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    // One 20 s expiry covers connect, write and read together; the synchronous calls throw on
    // failure, so a refused connection aborts the test instead of returning a status.
    s.expires_after(20s);
    s.connect(tcp::endpoint(net::ip::make_address(ip), port));
    // An HTTP/1.1 GET (version 11) with no body, and with no Host header at all unless host is
    // given.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    if (host) req.set(http::field::host, *host);
    // insert appends rather than replacing, so an extra "Host" or "Origin" passed here becomes a
    // second header of that name instead of overwriting the first.
    for (const auto& [k, v] : extra) req.insert(k, v);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    // 64 << 20 is 64 MiB, raised from the parser's default so large embedded assets parse whole.
    p.body_limit(64 << 20);
    http::read(s, buf, p);
    // The response comes back whatever its status, so callers check result() themselves.
    return p.release();
}

// The headers of a WebSocket opening handshake, for the upgrade checks.
Headers upgradeHeaders(std::optional<std::string> origin) {
    // A complete set of upgrade headers for version 13 with a fixed key; the tests look only at
    // the status and headers that come back, never at the accept value.
    Headers h{{"Connection", "Upgrade"},
              {"Upgrade", "websocket"},
              {"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // nullopt sends no Origin at all, while an empty string sends an empty Origin header; the
    // cases below expect different outcomes for the two.
    if (origin) h.emplace_back("Origin", *origin);
    return h;
}

// A bridge connection, as the page holds it.
class Bridge {
public:
    Bridge(uint16_t port, const std::string& token, const std::string& origin = "") : ws_(ioc_) {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        websocket::stream_base::timeout t{};
        t.handshake_timeout = 20s;
        // Beast applies these timeouts only to asynchronous operations; recv reads asynchronously
        // so that they take effect.
        t.idle_timeout = 30s;  // a reply that never comes fails the read instead of hanging the test
        t.keep_alive_pings = false;
        ws_.set_option(t);
        if (!origin.empty()) {
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        }
        // 256 << 20 is 256 MiB, far above the largest reply the tests provoke, so any size limit
        // that triggers is the server's, not this client's.
        ws_.read_message_max(256 << 20);
        // The token goes into the query exactly as passed, so a printed URL-encoded token reaches
        // the server still encoded.
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token);
    }

    // The frame type is set per message, and errors come back as a code instead of throwing, so
    // tests can keep sending to a connection the server may already have dropped.
    beast::error_code send(const std::string& text, bool binary = false) {
        beast::error_code ec;
        ws_.binary(binary);
        ws_.write(net::buffer(text), ec);
        return ec;
    }

    // The next message, or the error that ended the connection.
    std::pair<beast::error_code, std::string> recv() {
        beast::flat_buffer b;
        beast::error_code ec;
        bool done = false;
        // The handler writes into locals captured by reference; the loop below keeps them alive by
        // running until it has fired.
        ws_.async_read(b, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // run_one returns 0 and leaves the context stopped once it runs out of work, so each recv
        // must restart it before running it again.
        ioc_.restart();
        // Runs one completion at a time until the read handler has run; the idle timeout set in
        // the constructor turns a reply that never comes into an error here.
        while (!done && ioc_.run_one() > 0) {
        }
        // On error the buffer may be empty or partial; callers use the text only in failure
        // messages.
        return {ec, beast::buffers_to_string(b.data())};
    }

    json recvJSON() {
        auto [ec, text] = recv();
        // ADD_FAILURE is non-fatal, so the test goes on with a null JSON value that then fails its
        // later checks.
        if (ec) {
            ADD_FAILURE() << "bridge read failed: " << ec.message();
            return nullptr;
        }
        // json::parse throws on malformed text, which gtest reports as a failure of the running
        // test.
        return json::parse(text);
    }

    // Takes the next message on the connection as the reply without matching ids; tests that
    // compare the returned id also show nothing else was pending ahead of it.
    json call(int id, const std::string& op, json args = json::array()) {
        json msg{{"id", id}, {"op", op}, {"args", std::move(args)}};
        EXPECT_FALSE(send(msg.dump()));
        return recvJSON();
    }

    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

private:
    // Declared before ws_ so it is constructed first; ws_ is built on it in the constructor's
    // initializer list.
    net::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
};

// A process's peak resident memory in MiB (VmHWM), for the figures the bounded tests print.
long peakMiB(pid_t pid) {
    // The status file lists VmHWM in kB, for example "VmHWM:   204800 kB".
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        // stol skips the leading blanks and stops at " kB", so 204800 kB divided by 1024 gives 200
        // MiB, rounded down; -1 when the line or the file is missing.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// No brackets are added; IPv6 callers pass the host already bracketed.
std::string hostPort(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

// ------------------------------------------------------------------------------------------------
// One program for the request checks; each test of the suite talks to it.

class ServeTest : public ::testing::Test {
protected:
    // Runs once before the suite; the program is created before any ASSERT, and an ASSERT here
    // only returns from this function, so TearDownTestSuite always has something to delete.
    static void SetUpTestSuite() {
        // Port 0 lets the system pick a free port; the real one is read back from the printed URL
        // line.
        prog_ = new Program(Env{{"QUORVEL_SERVE", "127.0.0.1:0"}});
        auto line = prog_->firstLine();
        // A 1 s drain of stderr collects whatever the program said before failing, for the failure
        // message.
        ASSERT_TRUE(line) << "no URL line; stderr: " << prog_->restOfStderr(1s);
        line_ = *line;
        auto u = parseURL(*line);
        ASSERT_TRUE(u) << *line;
        url_ = *u;
    }
    static void TearDownTestSuite() {
        delete prog_;
        prog_ = nullptr;
    }
    // Runs after each test: every test must leave the shared program alive, since later tests
    // reuse it.
    void TearDown() override { EXPECT_TRUE(prog_->running()) << "the program went down during this test"; }

    static uint16_t port() { return url_.port; }
    static std::string self() { return hostPort("127.0.0.1", url_.port); }
    static http::response<http::string_body> get(const std::string& target,
                                                 const std::optional<std::string>& host = self(),
                                                 const Headers& extra = {}) {
        return request("127.0.0.1", url_.port, target, host, extra);
    }

    static Program* prog_;
    static std::string line_;
    static ServedURL url_;
};

// Out-of-class definitions of the static members shared by every test in the suite.
Program* ServeTest::prog_ = nullptr;
std::string ServeTest::line_;
ServedURL ServeTest::url_;

TEST_F(ServeTest, PrintsOneURLLineWithAFreshHexToken) {
    // Exactly 64 lowercase hex digits after "#token=", and a port that does not start with 0.
    EXPECT_TRUE(std::regex_match(line_, std::regex(R"(^http://127\.0\.0\.1:[1-9]\d*/#token=[0-9a-f]{64}$)"))) << line_;
    EXPECT_NE(url_.port, 0);
}

TEST_F(ServeTest, ServesTheEmbeddedPageWithSecurityHeaders) {
    const qv::PageAsset* index = qv::findPageAsset("/");
    ASSERT_NE(index, nullptr) << "frontend/dist/index.html was not laid into the build";
    auto res = get("/");
    ASSERT_EQ(res.result(), http::status::ok);
    // The page must equal, byte for byte, the embedded asset registered for "/".
    EXPECT_EQ(res.body(), std::string(reinterpret_cast<const char*>(index->data), index->size));
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    std::string csp(res["Content-Security-Policy"]);
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    // The CSP must allow the page to open a WebSocket back to this exact host and port.
    EXPECT_NE(csp.find("connect-src 'self' ws://" + self()), std::string::npos) << csp;
    // No CORS header, so no other origin is given permission to read the response.
    EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u);

    // Every asset under /assets/ is served byte for byte with its type.
    for (const auto& a : qv::pageAssets()) {
        std::string path = a.path;
        // Only paths under /assets/ are fetched here; "/" was checked above.
        if (path.rfind("/assets/", 0) != 0) continue;
        auto r = get(path);
        EXPECT_EQ(r.result(), http::status::ok) << path;
        EXPECT_EQ(r.body(), std::string(reinterpret_cast<const char*>(a.data), a.size)) << path;
        EXPECT_EQ(r[http::field::content_type], qv::mimeTypeFor(path)) << path;
        EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << path;
    }
}

TEST_F(ServeTest, OtherPathsAndMethodsAreRefused) {
    struct Case {
        std::string target;
        http::status want;
    } cases[] = {
        {"/assets/no-such-file.js", http::status::not_found},
        {"/assets/../index.html", http::status::not_found},
        {"/etc/passwd", http::status::not_found},
        {"/bridge", http::status::not_found},  // the bridge is a WebSocket only
        {"/favicon.ico", http::status::not_found},
        {"/?x=1", http::status::ok},
    };
    // Each path must give its expected status and no CORS header; "/?x=1" shows a query on "/"
    // still serves the page, while "/assets/../index.html" is not normalised into a hit.
    for (const auto& c : cases) {
        auto r = get(c.target);
        EXPECT_EQ(r.result(), c.want) << c.target;
        EXPECT_EQ(r.count(http::field::access_control_allow_origin), 0u) << c.target;
    }

    // A POST needs a body, so it uses its own connection instead of request, which sends only
    // bodiless GETs.
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(20s);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port()));
    http::request<http::string_body> post{http::verb::post, "/", 11};
    post.set(http::field::host, self());
    post.body() = "{}";
    // prepare_payload sets Content-Length for the "{}" body.
    post.prepare_payload();
    http::write(s, post);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    // 405: the path exists but only GET is served on it.
    EXPECT_EQ(res.result(), http::status::method_not_allowed);
}

// DNS rebinding: a page on another name that resolves to 127.0.0.1 reaches us with its own name
// in Host; it must learn nothing, neither the page nor the bridge.
TEST_F(ServeTest, RequestsUnderAForeignHostAreRefused) {
    const std::string p = std::to_string(port());
    // Each entry becomes the whole Host header: foreign names, wrong or missing ports, loopback
    // forms other than the one bound, a trailing dot, an empty value, and for nullopt no header at
    // all.
    const std::optional<std::string> refused[] = {
        "evil.example:" + p,
        "evil.example",
        "localhost6:" + p,
        "0.0.0.0:" + p,
        "127.0.0.1.evil.example:" + p,
        "127.0.0.2:" + p,
        "[::1]:" + p,
        "127.0.0.1:" + std::to_string(port() + 1),
        "127.0.0.1",
        "127.0.0.1:" + p + ".evil.example",
        "localhost.:" + p,
        "",
        std::nullopt,
    };
    // The real token, so a refusal here can only come from the Host header.
    const std::string bridge = "/bridge?token=" + url_.token;
    for (const auto& host : refused) {
        auto r = get("/", host);
        EXPECT_EQ(r.result(), http::status::forbidden) << host.value_or("(none)");
        // No '<' anywhere in the body means no HTML of the page came back with the 403.
        EXPECT_TRUE(r.body().find("<") == std::string::npos) << "page leaked under " << host.value_or("(none)");
        // The same Host checks must hold for a WebSocket upgrade on the bridge path.
        auto u = get(bridge, host, upgradeHeaders(std::nullopt));
        EXPECT_EQ(u.result(), http::status::forbidden) << "upgrade under " << host.value_or("(none)");
    }

    // Two Host headers, one of them ours: which one a proxy would use is anyone's guess.
    auto twice = get("/", self(), {{"Host", "evil.example:" + p}});
    // get sets self() as Host and request then inserts the foreign one as a second header, so the
    // server sees both and must refuse outright.
    EXPECT_EQ(twice.result(), http::status::forbidden);

    // localhost is accepted in any letter case, here "LocalHost".
    for (const std::string& ok : {self(), "localhost:" + p, "LocalHost:" + p}) {
        EXPECT_EQ(get("/", ok).result(), http::status::ok) << ok;
    }
}

TEST_F(ServeTest, BridgeUpgradeNeedsTheTokenAndOurOrigin) {
    const std::string p = std::to_string(port());
    const std::string& t = url_.token;
    std::string wrong = t;
    // Flips only the last character between '0' and '1', giving a token of the same length that
    // differs in one place; a token ending in 'f' becomes one ending in '0'.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct Case {
        std::string target;
        std::optional<std::string> origin;
        http::status want;
    } cases[] = {
        {"/bridge?token=" + t, std::nullopt, http::status::switching_protocols},
        {"/bridge?token=" + t, "http://127.0.0.1:" + p, http::status::switching_protocols},
        {"/bridge?token=" + t, "http://localhost:" + p, http::status::switching_protocols},
        {"/bridge?x=1&token=" + t, std::nullopt, http::status::switching_protocols},
        {"/bridge", std::nullopt, http::status::forbidden},
        {"/bridge?token=", std::nullopt, http::status::forbidden},
        {"/bridge?token", std::nullopt, http::status::forbidden},
        {"/bridge?token=" + wrong, std::nullopt, http::status::forbidden},
        {"/bridge?token=" + t.substr(0, 32), std::nullopt, http::status::forbidden},
        {"/bridge?token=" + t + "0", std::nullopt, http::status::forbidden},
        {"/bridge?tok=" + t, std::nullopt, http::status::forbidden},
        {"/bridge?token=" + t, "http://evil.example", http::status::forbidden},
        {"/bridge?token=" + t, "null", http::status::forbidden},
        {"/bridge?token=" + t, "", http::status::forbidden},
        {"/bridge?token=" + t, "https://127.0.0.1:" + p, http::status::forbidden},
        {"/bridge?token=" + t, "http://127.0.0.1:" + std::to_string(port() + 1), http::status::forbidden},
        {"/bridge?token=" + t, "http://127.0.0.1.evil.example:" + p, http::status::forbidden},
        {"/?token=" + t, std::nullopt, http::status::not_found},
    };
    for (const auto& c : cases) {
        // Host is always self(), so only the target and Origin vary between cases.
        auto r = get(c.target, self(), upgradeHeaders(c.origin));
        EXPECT_EQ(r.result(), c.want) << c.target << " origin " << c.origin.value_or("(none)");
        EXPECT_EQ(r.count(http::field::access_control_allow_origin), 0u) << c.target;
        if (c.want == http::status::forbidden) {
            // A refusal must carry no Upgrade header.
            EXPECT_EQ(r.count(http::field::upgrade), 0u) << c.target;
        }
    }

    // A second Origin header cannot sneak a foreign page past the first.
    auto h = upgradeHeaders("http://127.0.0.1:" + p);
    // Two Origin headers, ours first and a foreign one second; the server must refuse rather than
    // trust the first.
    h.emplace_back("Origin", "http://evil.example");
    EXPECT_EQ(get("/bridge?token=" + t, self(), h).result(), http::status::forbidden);
}

TEST_F(ServeTest, StatusAnswersOverTheBridge) {
    // A browser-like connection sending our own page origin.
    Bridge b(port(), url_.token, "http://127.0.0.1:" + std::to_string(port()));
    json r = b.call(1, "Status");
    // The whole reply must equal this: a fresh home holds no vault, so exists and unlocked are
    // false, and path is vault.dat inside QUORVEL_HOME.
    json want = {{"id", 1},
                 {"result",
                  {{"exists", false},
                   {"unlocked", false},
                   {"path", (std::filesystem::path(prog_->home()) / "vault.dat").string()},
                   {"version", "1.0.1"}}}};
    EXPECT_EQ(r, want);
}

TEST_F(ServeTest, BadMessagesGetAnErrorOrAreDroppedAndTheBridgeCarriesOn) {
    Bridge b(port(), url_.token);
    // An unknown operation still gets a reply carrying its id and an error string, never a result.
    json r = b.call(7, "NoSuchOperation");
    EXPECT_EQ(r.value("id", 0), 7);
    ASSERT_TRUE(r.contains("error") && r["error"].is_string()) << r.dump();
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_FALSE(r.contains("result"));

    // Not JSON, not an object, no id: nothing to answer to. The next call still works.
    for (const std::string& bad :
         std::vector<std::string>{"{not json", "[1,2,3]", "\"Status\"", "{}", "", "{\"op\":\"Status\"}", "null"}) {
        // Sending succeeds; what matters is that none of these produces a reply, since call below
        // reads the next message and expects id 8.
        EXPECT_FALSE(b.send(bad)) << bad;
    }
    r = b.call(8, "Status");
    EXPECT_EQ(r.value("id", 0), 8) << r.dump();
    EXPECT_TRUE(r.contains("result")) << r.dump();

    // Object args instead of an array; only the id is checked, so a result or an error both pass.
    r = b.call(9, "Status", json::object());  // args of the wrong shape
    EXPECT_EQ(r.value("id", 0), 9) << r.dump();

    // A text frame that is not UTF-8 breaks the WebSocket protocol itself: that connection ends
    // (close code 1007), the program and other connections carry on.
    EXPECT_FALSE(b.send("{\"id\":1,\"op\":\"Sta\xff\xfetus\"}"));
    auto [ec, text] = b.recv();
    // closed means a close frame arrived from the server, not a reset; reason() then holds its
    // code.
    EXPECT_EQ(ec, websocket::error::closed) << ec.message() << " / got: " << text;
    EXPECT_EQ(b.ws().reason().code, websocket::close_code::bad_payload);
    // A new connection shows the server keeps accepting after dropping one.
    Bridge again(port(), url_.token);
    EXPECT_TRUE(again.call(10, "Status").contains("result"));
}

TEST_F(ServeTest, WithoutADisplayPickersAndClipboardSayWhy) {
    Bridge b(port(), url_.token);
    // Exact error text expected for each file picker; the two clipboard operations below expect
    // their own messages.
    const std::string noDialog = "浏览器模式下没有图形界面，无法打开文件对话框";
    struct Case {
        std::string op;
        json args;
        std::string error;
    } cases[] = {
        {"PickUploadFiles", json::array(), noDialog},
        {"PickUploadDir", json::array(), noDialog},
        {"PickLocalDir", json::array(), noDialog},
        {"PickKeyFile", json::array(), noDialog},
        {"CopyText", json::array({"abc"}), "浏览器模式下没有图形界面，无法写入系统剪贴板"},
        {"PasteText", json::array(), "浏览器模式下没有图形界面，无法读取系统剪贴板"},
    };
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        json r = b.call(id, c.op, c.args);
        // The whole reply must be just id and error, with no result key.
        EXPECT_EQ(r, (json{{"id", id}, {"error", c.error}})) << c.op;
    }
    // Opening a web address has nowhere to go and answers nothing.
    ++id;
    // OpenURL answers with a null result rather than an error.
    EXPECT_EQ(b.call(id, "OpenURL", json::array({"https://example.com/"})), (json{{"id", id}, {"result", nullptr}}));
}

TEST_F(ServeTest, ManyOutstandingCallsAreEachAnsweredOnce) {
    Bridge b(port(), url_.token);
    // Far more than the call queue holds: every call is either answered or refused with an error
    // reply, never lost, and none answered twice.
    const int n = 20000;
    for (int id = 1; id <= n; ++id) {
        // All 20000 are written before any reply is read, so replies pile up in the server and the
        // socket buffers meanwhile.
        ASSERT_FALSE(b.send(json{{"id", id}, {"op", "Status"}, {"args", json::array()}}.dump()));
    }
    std::set<int> seen;
    int answered = 0, refused = 0;
    for (int i = 0; i < n; ++i) {
        json r = b.recvJSON();
        ASSERT_TRUE(r.is_object());
        int id = r.value("id", 0);
        // insert gives false in second when the id was already in the set.
        EXPECT_TRUE(seen.insert(id).second) << "answered twice: " << id;
        if (r.contains("result")) ++answered;
        else if (r.contains("error")) ++refused;
    }
    // n distinct ids whose smallest is 1 and largest is n can only be exactly 1 to n, so every
    // call got exactly one reply.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), n);
    // refused may be anything, 0 included; the check fails only if no call got a result.
    EXPECT_GT(answered, 0);
    std::cout << "[ figures ] " << n << " calls sent without reading: " << answered << " answered, " << refused
              << " refused as too many\n";
}

TEST_F(ServeTest, BinaryFramesAreRefused) {
    Bridge b(port(), url_.token);
    // The same valid call sent as a binary frame; the server must close with code 1003, unknown
    // data, instead of answering.
    EXPECT_FALSE(b.send(R"({"id":1,"op":"Status","args":[]})", /*binary=*/true));
    auto [ec, text] = b.recv();
    EXPECT_EQ(ec, websocket::error::closed) << ec.message() << " / got: " << text;
    EXPECT_EQ(b.ws().reason().code, websocket::close_code::unknown_data);

    Bridge again(port(), url_.token);
    EXPECT_TRUE(again.call(2, "Status").contains("result"));
}

TEST_F(ServeTest, OversizedMessagesEndTheConnectionNotTheProgram) {
    Bridge b(port(), url_.token);
    // (16 << 20) + 1 bytes of 'a' alone is one byte over 16 MiB, before the JSON around it is
    // counted.
    std::string huge = R"({"id":1,"op":"Write","args":[")" + std::string((16 << 20) + 1, 'a') + R"("]})";
    (void)b.send(huge);  // the server may hang up before it has all of it
    auto [ec, text] = b.recv();
    // Any error passes: a close frame or a reset, depending on when the server hung up.
    EXPECT_TRUE(ec) << "an oversized message was accepted: " << text.substr(0, 200);

    Bridge again(port(), url_.token);
    EXPECT_TRUE(again.call(2, "Status").contains("result"));

    // Just under the cap still goes through (and, naming no session, gets its error reply).
    Bridge big(port(), url_.token);
    // 15 << 20 is 15 MiB, leaving room for the JSON wrapper below the 16 MiB figure above.
    std::string arg((15 << 20), 'a');
    // The first argument names no session, so the reply is an error; only its id is checked.
    json r = big.call(3, "Write", json::array({"0000000000000000", arg}));
    EXPECT_EQ(r.value("id", 0), 3) << r.dump().substr(0, 200);
}

// A client that sends but never reads: its unread replies pile up in the server, which must drop
// it at the cap instead of holding them all. The error reply of an unknown operation repeats the
// name, so a long name makes a long reply.
TEST_F(ServeTest, AClientThatNeverReadsIsDroppedAtTheQueueCap) {
    Bridge b(port(), url_.token);
    // 4 << 20 is 4 MiB; each unknown-operation error repeats the name, so every reply is at least
    // that long.
    const std::string name(4 << 20, 'x');
    const int sent = 48;  // 192 MiB of replies, three times the cap
    int accepted = 0;
    for (int i = 1; i <= sent; ++i) {
        // The first failed send means the server has already closed the connection; accepted
        // counts the sends before it.
        if (b.send(json{{"id", i}, {"op", name}}.dump())) break;  // already dropped
        ++accepted;
    }
    // Now read: the backlog that made it into the socket buffers arrives, then the end.
    int replies = 0;
    // Reads until the connection ends, counting whatever replies got through first.
    for (;;) {
        auto [ec, text] = b.recv();
        if (ec) break;
        ++replies;
    }
    // Fewer replies than messages sent shows the server dropped the client rather than keeping
    // every reply for it.
    EXPECT_LT(replies, sent) << "every reply was held for a client that did not read";
    // The memory figure is printed for information only; no bound on it is asserted.
    std::cout << "[ figures ] " << accepted << " messages of 4 MiB sent, " << replies
              << " replies received before the drop; server peak memory so far " << peakMiB(prog_->pid()) << " MiB\n";

    Bridge again(port(), url_.token);
    EXPECT_TRUE(again.call(2, "Status").contains("result"));
}

// ------------------------------------------------------------------------------------------------
// Start and stop, each with a program of its own.

TEST(ServeLifecycle, SignalsRunTheShutdownHookAndExitZero) {
    // A fresh program per signal, since each one exits.
    for (int sig : {SIGTERM, SIGINT}) {
        Program prog(Env{{"QUORVEL_SERVE", "127.0.0.1:0"}});
        auto line = prog.firstLine();
        ASSERT_TRUE(line) << prog.restOfStderr(1s);
        auto u = parseURL(*line);
        ASSERT_TRUE(u);
        {
            // The bridge stays open until this block ends, after the exit has been observed.
            Bridge b(u->port, u->token);  // a connected page does not hold the exit up
            ASSERT_TRUE(b.call(1, "Status").contains("result"));
            ASSERT_EQ(kill(prog.pid(), sig), 0);
            // waitExit returns 0 only for a normal exit with status 0; death by the signal itself
            // gives -1.
            EXPECT_EQ(prog.waitExit(), 0) << strsignal(sig);
        }
        // firstLine already took the URL line, so anything left here was further output.
        EXPECT_EQ(prog.restOfStdout(1s), "") << "more than one line on stdout";
        EXPECT_EQ(prog.restOfStderr(1s), "");
    }
}

// Covers non-loopback addresses, host names other than localhost, shortened IPv4, unbracketed or
// non-loopback IPv6 and malformed ports, plus given tokens under 32 characters.
TEST(ServeLifecycle, StartFailuresSayWhyAndExitOne) {
    struct Case {
        std::string serve;
        std::optional<std::string> token;
    } cases[] = {
        {"10.0.0.1:0", std::nullopt},
        {"0.0.0.0:0", std::nullopt},
        {"192.168.1.1:0", std::nullopt},
        {"example.com:0", std::nullopt},
        {"localhost6:0", std::nullopt},
        {"127.1:0", std::nullopt},
        {"::1:0", std::nullopt},
        {"[::]:0", std::nullopt},
        {"[::2]:0", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:http", std::nullopt},
        {":0", std::nullopt},
        {"127.0.0.1:0", std::string(31, 'a')},
        {"127.0.0.1:0", std::string("")},
        // 31 code points in 62 bytes: characters count, not bytes.
        {"127.0.0.1:0", [] {
             // 31 two-byte sequences: 62 bytes but only 31 characters, so it must be refused as
             // too short.
             std::string s;
             for (int i = 0; i < 31; ++i) s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        Env env{{"QUORVEL_SERVE", c.serve}};
        // QUORVEL_TOKEN is set only for the token cases; otherwise the program makes its own.
        if (c.token) env["QUORVEL_TOKEN"] = *c.token;
        Program prog(env);
        EXPECT_EQ(prog.waitExit(), 1) << c.serve;
        std::string err = prog.restOfStderr(2s);
        // stderr must begin with this fixed prefix.
        EXPECT_EQ(err.rfind("启动失败: ", 0), 0u) << c.serve << " -> " << err;
        // The first newline must be the last byte: exactly one line, ending in a newline.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        if (c.token && !c.token->empty()) {
            // The rejected token must not appear in the message; skipped for the empty token,
            // which any string contains.
            EXPECT_EQ(err.find(*c.token), std::string::npos) << "token echoed";
        }
        EXPECT_EQ(prog.restOfStdout(1s), "") << c.serve;
    }
}

TEST(ServeLifecycle, APortInUseIsAStartFailure) {
    net::io_context ioc;
    // Binding to port 0 takes a free port and holds it for the whole test, so the program's bind
    // on it fails.
    tcp::acceptor busy(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto p = busy.local_endpoint().port();
    Program prog(Env{{"QUORVEL_SERVE", hostPort("127.0.0.1", p)}});
    EXPECT_EQ(prog.waitExit(), 1);
    std::string err = prog.restOfStderr(2s);
    EXPECT_EQ(err.rfind("启动失败: ", 0), 0u) << err;
    // The message must name the port that could not be bound.
    EXPECT_NE(err.find(std::to_string(p)), std::string::npos) << err;
}

TEST(ServeLifecycle, ListensOnEachLoopbackForm) {
    // The whole of 127.0.0.0/8 is loopback on Linux; localhost is never looked up.
    struct Case {
        std::string serve, printedHost, connectIP;
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
        {"127.42.0.7:0", "127.42.0.7", "127.42.0.7"},
        {"localhost:0", "localhost", "127.0.0.1"},
        {"[::1]:0", "[::1]", "::1"},
    };
    for (const auto& c : cases) {
        // Before the [::1] case, checks that an IPv6 socket can bind ::1 at all; if not, the case
        // is skipped, not failed.
        if (c.connectIP == "::1") {
            net::io_context ioc;
            tcp::acceptor probe(ioc);
            beast::error_code ec;
            probe.open(tcp::v6(), ec);
            if (!ec) probe.bind(tcp::endpoint(net::ip::make_address("::1"), 0), ec);
            if (ec) {
                std::cout << "[ skipped ] no IPv6 loopback on this machine\n";
                continue;
            }
        }
        Program prog(Env{{"QUORVEL_SERVE", c.serve}});
        auto line = prog.firstLine();
        ASSERT_TRUE(line) << c.serve << ": " << prog.restOfStderr(1s);
        auto u = parseURL(*line);
        ASSERT_TRUE(u) << *line;
        EXPECT_EQ(u->host, c.printedHost);
        const std::string self = hostPort(c.printedHost, u->port);
        // Connects to the numeric address but sends Host in the printed form, brackets included
        // for [::1].
        auto page = request(c.connectIP, u->port, "/", self);
        EXPECT_EQ(page.result(), http::status::ok) << c.serve;
        // The CSP names the host as printed, so localhost stays localhost.
        EXPECT_NE(std::string(page["Content-Security-Policy"]).find("ws://" + self), std::string::npos);
        auto upgrade = request(c.connectIP, u->port, "/bridge?token=" + u->token, self,
                               upgradeHeaders("http://" + self));
        EXPECT_EQ(upgrade.result(), http::status::switching_protocols) << c.serve;
        // A foreign Host is refused on every loopback form too.
        EXPECT_EQ(request(c.connectIP, u->port, "/", "evil.example:" + std::to_string(u->port)).result(),
                  http::status::forbidden);
    }
}

TEST(ServeLifecycle, AGivenTokenIsUsedAndPrintedAsAURL) {
    struct Case {
        std::string token, printed;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},  // exactly 32
        {"secret token #1 & more: 100% mine!", "secret%20token%20%231%20%26%20more%3A%20100%25%20mine%21"},
    };
    // The first token is exactly 32 characters, the shortest accepted given that 31 is refused;
    // the second is printed percent-encoded, spaces as %20.
    for (const auto& c : cases) {
        Program prog(Env{{"QUORVEL_SERVE", "127.0.0.1:0"}, {"QUORVEL_TOKEN", c.token}});
        auto line = prog.firstLine();
        ASSERT_TRUE(line) << prog.restOfStderr(1s);
        auto u = parseURL(*line);
        ASSERT_TRUE(u) << *line;
        EXPECT_EQ(u->token, c.printed);
        // The page decodes the fragment and encodes it again for the query, as a script would pass
        // the printed form straight on.
        Bridge b(u->port, u->token);
        // Bridge puts the printed, still-encoded token into the query, so this call working shows
        // the server decodes it.
        EXPECT_TRUE(b.call(1, "Status").contains("result"));
        // A 32-character hex token that differs from the first case's token in its last character;
        // refused in both cases.
        auto wrong = request("127.0.0.1", u->port, "/bridge?token=0123456789abcdef0123456789abcdee",
                             hostPort("127.0.0.1", u->port), upgradeHeaders(std::nullopt));
        EXPECT_EQ(wrong.result(), http::status::forbidden);
    }
}

TEST(ServeLifecycle, TheTokenNeverReachesStandardErrorOrTheDataFolder) {
    Program prog(Env{{"QUORVEL_SERVE", "127.0.0.1:0"}});
    auto line = prog.firstLine();
    ASSERT_TRUE(line) << prog.restOfStderr(1s);
    auto u = parseURL(*line);
    ASSERT_TRUE(u);
    // The same one-character flip as in BridgeUpgradeNeedsTheTokenAndOurOrigin.
    std::string wrong = u->token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::string self = hostPort("127.0.0.1", u->port);
    {
        Bridge b(u->port, u->token);
        EXPECT_TRUE(b.call(1, "Status").contains("result"));
        // A failing Unlock gives the program one more error path from which text could reach
        // stderr.
        EXPECT_TRUE(b.call(2, "Unlock", qv::json::array({"not the master"})).contains("error"));
        // Refusals are where a careless server would log the request line.
        for (const auto& [target, host, origin] : {
                 // Each target carries the token or its near miss, and each is refused for a
                 // different reason: wrong token, foreign Host, foreign Origin, unknown path.
                 std::tuple<std::string, std::string, std::optional<std::string>>{"/bridge?token=" + wrong, self, std::nullopt},
                 {"/bridge?token=" + u->token, "evil.example", std::nullopt},
                 {"/bridge?token=" + u->token, self, std::optional<std::string>("http://evil.example")},
                 {"/nothing?token=" + u->token, self, std::nullopt},
             }) {
            auto res = request("127.0.0.1", u->port, target, host, upgradeHeaders(origin));
            // Any status but 101 passes; what counts is what the program writes about these
            // requests.
            EXPECT_NE(res.result(), http::status::switching_protocols) << target;
        }
    }
    // SIGTERM makes the program exit normally, so its stderr and files are complete before they
    // are searched.
    ASSERT_EQ(kill(prog.pid(), SIGTERM), 0);
    EXPECT_EQ(prog.waitExit(), 0);
    EXPECT_EQ(prog.restOfStdout(1s), "");
    const std::string err = prog.restOfStderr(1s);
    EXPECT_EQ(err.find(u->token), std::string::npos) << err;
    EXPECT_EQ(err.find(wrong), std::string::npos) << err;
    // Every regular file under the home, at any depth, is read whole and searched for the token.
    for (const auto& e : std::filesystem::recursive_directory_iterator(prog.home())) {
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        std::string data{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        EXPECT_EQ(data.find(u->token), std::string::npos) << e.path();
    }
}

}  // namespace
