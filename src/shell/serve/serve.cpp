#include "shell/serve/serve.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74's asio/awaitable.hpp uses std::exchange without including it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/app.h"
#include "app/bridge.h"
#include "common/secure.h"
#include "shell/page_assets.h"
#include "shell/serve/serve_rules.h"
#include "shell/serve/serve_shell.h"

namespace qv {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using serve::ServeShell;

// Largest message the page may send. Its biggest messages are an edited text file written back
// (up to 2 MiB of text, which JSON escaping can blow up several times) and the path list of an
// upload of many files; 16 MiB holds both with room and still bounds what one frame can cost.
constexpr std::size_t kMaxFrame = std::size_t{16} << 20;

// Bytes of replies and events waiting to be written to one page. A page that reads keeps this
// near zero (terminal output is held back by the page's acknowledgements, not by this queue);
// only a client that stopped reading reaches it, and holding its backlog without limit would let
// one stuck tab eat the machine's memory. Such a connection is dropped; the page reconnects.
// The cap is far above the largest single message (a 2 MiB file read, escaped, or a huge listing).
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

// HTTP requests here are small GETs; anything larger is not the page.
constexpr std::size_t kMaxHeaderBytes = 16 << 10;
constexpr std::uint64_t kMaxBodyBytes = 64 << 10;
// An HTTP connection that sends nothing for this long is closed, so idle sockets cannot pile up.
constexpr auto kHttpIdle = std::chrono::seconds(30);

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Hands work from any thread to the server's loop, and refuses once the server has stopped, so
// that a call finishing during shutdown never touches a loop that is being torn down.
class Gate {
public:
    explicit Gate(net::io_context::executor_type ex) : ex_(ex) {}
    void post(std::function<void()> fn) {
        std::lock_guard lk(mu_);
        if (open_) net::post(ex_, std::move(fn));
    }
    void close() {
        std::lock_guard lk(mu_);
        open_ = false;
    }

private:
    std::mutex mu_;
    bool open_ = true;
    net::io_context::executor_type ex_;
};

class WsSession;

// Everything the connections share. Touched only on the loop's thread, except `gate`.
struct Context {
    App& app;
    CallRunner& runner;
    std::shared_ptr<Gate> gate;
    std::string host;  // as in URLs: "127.0.0.1", "localhost", "[::1]"
    uint16_t port = 0;
    std::string token;
    std::set<std::shared_ptr<WsSession>> clients;
};

// One page connected to the bridge.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream&& stream, Context& cx) : ws_(std::move(stream)), cx_(cx) {}

    void start(http::request<http::string_body> req) {
        req_ = std::move(req);
        beast::get_lowest_layer(ws_).expires_never();  // the websocket keeps its own timers
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxFrame);
        // Terminal output goes out as a stream of events of tens of kilobytes. Each leaves as one
        // frame in one write (Beast would otherwise cut it into 4 KiB frames, each its own write
        // for the kernel and its own frame for the browser), and without Nagle's delay, which
        // would hold back a keystroke's echo behind an unacknowledged segment.
        ws_.auto_fragment(false);
        beast::error_code nd;
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nd);
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    // Queues one message (a reply or an event) for this page. Loop thread only.
    void send(std::shared_ptr<const std::string> msg) {
        if (closed_) return;
        if (queued_ + msg->size() > kMaxQueuedBytes) {
            drop();
            return;
        }
        queued_ += msg->size();
        out_.push_back(std::move(msg));
        if (!writing_) writeNext();
    }

private:
    void onAccept(beast::error_code ec) {
        req_ = {};
        if (ec) return;
        cx_.clients.insert(shared_from_this());
        readNext();
    }

    void readNext() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            drop();
            return;
        }
        if (!ws_.got_text()) {
            // The bridge speaks JSON text only; a binary frame is not our page.
            closed_ = true;
            cx_.clients.erase(shared_from_this());
            ws_.async_close(websocket::close_reason(websocket::close_code::unknown_data, "text frames only"),
                            [self = shared_from_this()](beast::error_code) { self->drop(); });
            return;
        }
        std::string text = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());

        std::weak_ptr<WsSession> weak = shared_from_this();
        std::shared_ptr<Gate> gate = cx_.gate;
        try {
            handleMessage(cx_.app, cx_.runner, text, [weak, gate](std::string reply) {
                auto msg = std::make_shared<const std::string>(std::move(reply));
                gate->post([weak, msg]() mutable {
                    if (auto s = weak.lock()) s->send(std::move(msg));
                });
            });
        } catch (const std::exception&) {
            // handleMessage answers bad input itself; should anything still escape, this one
            // message is lost and the connection carries on.
        }
        readNext();
    }

    void writeNext() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(*out_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        if (ec) {
            drop();
            return;
        }
        queued_ -= out_.front()->size();
        out_.pop_front();
        if (out_.empty()) writing_ = false;
        else writeNext();
    }

    // Ends the connection at once: pending reads and writes finish with errors and release it.
    void drop() {
        closed_ = true;
        cx_.clients.erase(shared_from_this());
        beast::get_lowest_layer(ws_).close();
        // The message being written stays until its write has completed (with an error now);
        // the rest of the backlog goes at once.
        if (out_.size() > (writing_ ? 1u : 0u)) out_.erase(out_.begin() + (writing_ ? 1 : 0), out_.end());
    }

    websocket::stream<beast::tcp_stream> ws_;
    Context& cx_;
    http::request<http::string_body> req_;
    beast::flat_buffer in_;
    std::deque<std::shared_ptr<const std::string>> out_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

using Response = http::response<http::string_body>;

// One HTTP connection: serves the page, or hands a checked upgrade to WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& s, Context& cx) : stream_(std::move(s)), cx_(cx) {}

    void start() { readNext(); }

private:
    void readNext() {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        parser_->body_limit(kMaxBodyBytes);
        stream_.expires_after(kHttpIdle);
        http::async_read(stream_, buf_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            return;
        }
        handle(parser_->release());
    }

    void handle(http::request<http::string_body> req) {
        const bool oneHost = req.count(http::field::host) == 1;
        const std::string hostHeader = oneHost ? std::string(sv(req[http::field::host])) : std::string();
        if (!oneHost || !serve::hostAllowed(hostHeader, cx_.host, cx_.port))
            return reply(req, http::status::forbidden, "403 Forbidden: unknown Host\n");

        const std::string_view target = sv(req.target());
        const std::string_view path = target.substr(0, target.find('?'));

        if (websocket::is_upgrade(req)) {
            if (path != "/bridge") return reply(req, http::status::not_found, "404 Not Found\n");
            bool found = false;
            std::string given = serve::queryParam(target, "token", &found);
            const bool tokenOk = found && serve::tokenMatches(given, cx_.token);
            wipe(given);
            if (!tokenOk) return reply(req, http::status::forbidden, "403 Forbidden: bad token\n");
            // Browsers always send Origin on a WebSocket handshake, so a foreign page cannot
            // leave it out; a client without one is a local program that holds the token.
            const auto origins = req.count(http::field::origin);
            if (origins > 1 ||
                (origins == 1 && !serve::originAllowed(sv(req[http::field::origin]), cx_.host, cx_.port)))
                return reply(req, http::status::forbidden, "403 Forbidden: foreign Origin\n");
            stream_.expires_never();
            std::make_shared<WsSession>(std::move(stream_), cx_)->start(std::move(req));
            return;
        }

        if (req.method() != http::verb::get) {
            auto res = makeResponse(req, http::status::method_not_allowed, "405 Method Not Allowed\n");
            res->set(http::field::allow, "GET");
            return write(std::move(res));
        }
        const PageAsset* asset = nullptr;
        if (path == "/" || path.substr(0, 8) == "/assets/") asset = findPageAsset(path);
        if (!asset) return reply(req, http::status::not_found, "404 Not Found\n");

        auto res = makeResponse(req, http::status::ok,
                                std::string(reinterpret_cast<const char*>(asset->data), asset->size));
        res->set(http::field::content_type, mimeTypeFor(asset->path));
        res->set("Content-Security-Policy", serve::pagePolicy(hostHeader));
        write(std::move(res));
    }

    static std::shared_ptr<Response> makeResponse(const http::request<http::string_body>& req, http::status st,
                                                  std::string body) {
        auto res = std::make_shared<Response>(st, req.version());
        res->keep_alive(req.keep_alive() && st == http::status::ok);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->set("Referrer-Policy", "no-referrer");
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
        res->body() = std::move(body);
        return res;
    }

    void reply(const http::request<http::string_body>& req, http::status st, std::string body) {
        write(makeResponse(req, st, std::move(body)));
    }

    void write(std::shared_ptr<Response> res) {
        res->prepare_payload();
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (res->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->readNext();
        });
    }

    beast::tcp_stream stream_;
    Context& cx_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, Context& cx) : acc_(ioc), retry_(ioc), cx_(cx) {}

    // Opens, binds and listens; the error text is the reason shown after "启动失败: ".
    Result<uint16_t> open(const std::string& ip, uint16_t port, const std::string& shownHost) {
        beast::error_code ec;
        auto addr = net::ip::make_address(ip, ec);
        tcp::endpoint ep(addr, port);
        if (!ec) acc_.open(ep.protocol(), ec);
        if (!ec && addr.is_v6()) acc_.set_option(net::ip::v6_only(true), ec);
        if (!ec) acc_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acc_.bind(ep, ec);
        if (!ec) acc_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            std::string why;
            switch (ec.value()) {
            case EADDRINUSE: why = "端口已被占用"; break;
            case EACCES: why = "没有权限使用该端口"; break;
            case EADDRNOTAVAIL: why = "本机没有这个地址"; break;
            default: why = ec.message();
            }
            return err("无法在 " + shownHost + ":" + std::to_string(port) + " 上监听（" + why + "）");
        }
        return acc_.local_endpoint().port();
    }

    void accept() {
        acc_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
            if (!self->acc_.is_open()) return;
            if (ec) {
                // Out of descriptors and the like: wait a little instead of spinning.
                self->retry_.expires_after(std::chrono::milliseconds(100));
                self->retry_.async_wait([self](beast::error_code) {
                    if (self->acc_.is_open()) self->accept();
                });
                return;
            }
            std::make_shared<HttpSession>(std::move(s), self->cx_)->start();
            self->accept();
        });
    }

    void close() {
        beast::error_code ignored;
        acc_.close(ignored);
        retry_.cancel();
    }

private:
    tcp::acceptor acc_;
    net::steady_timer retry_;
    Context& cx_;
};

int startFailure(const std::string& why) {
    std::cerr << "启动失败: " << why << std::endl;
    return 1;
}

}  // namespace

int runServe(App& app, const std::string& listenSpec, Shell* desktop) {
    auto spec = serve::parseListenSpec(listenSpec);
    if (!spec) return startFailure(spec.error());
    auto token = serve::chooseToken(std::getenv("QUORVEL_TOKEN"));
    if (!token) return startFailure(token.error());

    // Declared first so that it goes last: every socket and timer below belongs to it.
    net::io_context ioc(1);
    auto gate = std::make_shared<Gate>(ioc.get_executor());
    std::optional<CallRunner> runner(std::in_place);
    Context cx{app, *runner, gate, spec->host, spec->port, std::move(token).value(), {}};

    std::vector<std::shared_ptr<Listener>> listeners;
    for (const auto& b : spec->binds) {
        auto l = std::make_shared<Listener>(ioc, cx);
        auto port = l->open(b.ip, cx.port, spec->host);
        if (!port) {
            if (b.required) return startFailure(port.error());
            continue;
        }
        cx.port = *port;  // port 0: the other addresses of localhost take the same port
        listeners.push_back(std::move(l));
    }

    // Before the URL is printed, so that a script may signal as soon as it has read it.
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code ec, int) {
        if (ec) return;
        for (auto& l : listeners) l->close();
        ioc.stop();
    });

    // The App keeps the Shell it was started with for the rest of the process, and background
    // work (a session ending, a transfer finishing) may still emit after this function returns.
    // So the shell is never freed; once detached it drops what is emitted.
    auto* shell = new ServeShell(desktop);
    shell->attach([gate, &cx](std::shared_ptr<const std::string> msg) {
        gate->post([&cx, msg] {
            std::vector<std::shared_ptr<WsSession>> all(cx.clients.begin(), cx.clients.end());
            for (auto& c : all) c->send(msg);
        });
    });
    app.startup(shell);

    for (auto& l : listeners) l->accept();
    std::cout << "http://" << cx.host << ":" << cx.port << "/#token=" << serve::encodeForURL(cx.token) << std::endl;

    ioc.run();

    shell->detach();
    gate->close();
    app.shutdown();
    // Calls still running finish before we return (their replies go nowhere); a session one of
    // them opened meanwhile is closed by the second shutdown.
    runner.reset();
    app.shutdown();
    wipe(cx.token);
    return 0;
}

}  // namespace qv
