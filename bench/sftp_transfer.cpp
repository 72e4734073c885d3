// Transfer speed of our SFTP path (App operations over a live session) against OpenSSH's `sftp`
// on the same sshd, the same files (in tmpfs) and the same cipher, measured in one run:
// one 1 GiB file and a tree of 1,000 files of 4 KiB, each way, on loopback and through a delaying
// TCP proxy that adds 40 ms of round-trip time.
//
//   bench_sftp_transfer [--size-mib N] [--files N] [--only loopback|delay]
//
// Needs root (the sshd fixture makes a test account). Prints a table with the ratio ours/OpenSSH
// (below 1 is faster). Never fails on a number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "session/session.h"
#include "support/sshd.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// --- a TCP proxy that delays every byte by `oneWay` in each direction ----------------------------

class DelayProxy {
public:
    // Listens on a loopback port chosen by the kernel, since the address has port 0, and reads
    // that port back with getsockname before the accept thread starts.
    DelayProxy(int targetPort, std::chrono::milliseconds oneWay) : target_(targetPort), delay_(oneWay) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(lfd_, 64);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // Shutting down the listening socket makes accept fail, which ends the accept loop. Joining
    // pumps_ means the destructor waits until every proxied connection has ended in both
    // directions.
    ~DelayProxy() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        acceptor_.join();
        for (auto& t : pumps_) t.join();
    }
    int port() const { return port_; }

private:
    // The state of one direction, shared by its reader and writer threads under mu. It holds the
    // chunks with the time each may be sent, the byte total still queued, and whether the reader
    // has finished.
    struct Pipe {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<Clock::time_point, std::string>> q;
        std::size_t queued = 0;
        bool eof = false;
    };

    // For each accepted client, opens a new connection to the target port; if that fails, the
    // client is dropped. Each socket pair gets two pump threads, one per direction, and each pump
    // starts its own writer, so one connection costs four threads.
    void acceptLoop() {
        for (;;) {
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0) return;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(target_));
            if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(c);
                close(s);
                continue;
            }
            int one = 1;
            // Nagle is turned off on both sides so that small SSH packets are not held back on top
            // of the intended delay.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // mu_ guards pumps_, which the destructor joins after the accept thread has ended.
            std::lock_guard lk(mu_);
            pumps_.emplace_back([this, c, s] { direction(c, s); });
            pumps_.emplace_back([this, c, s] { direction(s, c); });
        }
    }

    // Reads `from`, holds each piece for the delay, writes it to `to`. The queue is bounded so a
    // fast sender cannot fill memory; the link's own limit is the SSH window, as on a real path.
    void direction(int from, int to) {
        // Shared so that the writer thread keeps the state alive for as long as it runs.
        auto p = std::make_shared<Pipe>();
        std::thread writer([this, p, to] {
            for (;;) {
                std::unique_lock lk(p->mu);
                p->cv.wait(lk, [&] { return !p->q.empty() || p->eof; });
                // The writer stops only when the queue is empty and the reader has ended, so
                // chunks already queued are still sent after end of input.
                if (p->q.empty()) break;
                auto [due, data] = std::move(p->q.front());
                p->q.pop_front();
                lk.unlock();
                // Each chunk waits until its own due time, set when it arrived, so delays do not
                // add up. With the 20 ms that main uses, chunks received 1 ms apart leave 1 ms
                // apart, each 20 ms late.
                std::this_thread::sleep_until(due);
                std::size_t off = 0;
                while (off < data.size()) {
                    ssize_t k = send(to, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                    // A failed send drops the rest of the chunk; the accounting below still
                    // releases its bytes.
                    if (k <= 0) break;
                    off += std::size_t(k);
                }
                lk.lock();
                // Releasing the bytes wakes a reader that is blocked on the 64 MiB bound.
                p->queued -= data.size();
                p->cv.notify_all();
            }
            // Passes end of stream on to the other side only after everything queued has been
            // written.
            shutdown(to, SHUT_WR);
        });
        std::string buf(256 * 1024, '\0');
        for (;;) {
            ssize_t k = recv(from, buf.data(), buf.size(), 0);
            if (k <= 0) break;
            std::unique_lock lk(p->mu);
            // The bound is 64u << 20 = 67,108,864 bytes. The check comes before adding, so the
            // queue may exceed it by at most one read of 256 KiB.
            p->cv.wait(lk, [&] { return p->queued < (64u << 20); });
            // substr copies just the k bytes received, not the whole buffer.
            p->q.emplace_back(Clock::now() + delay_, buf.substr(0, std::size_t(k)));
            p->queued += std::size_t(k);
            p->cv.notify_all();
        }
        {
            std::lock_guard lk(p->mu);
            // Set once recv reports end of stream or an error.
            p->eof = true;
            p->cv.notify_all();
        }
        // Joins the writer before shutting down reading, so the last queued chunk has gone out
        // first.
        writer.join();
        shutdown(from, SHUT_RD);
    }

    int target_, lfd_ = -1, port_ = 0;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

// --- our side: the App's operations ----------------------------------------------------------

struct Ours {
    // One App with its own vault and one session id. done holds the "xfer:done" payloads keyed by
    // transfer id; emitFn fills it and run reads it.
    qv::App app;
    std::string sid;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, qv::json> done;

    // Sets up the vault, a password credential and the host, then connects a session. Our side
    // logs in with the fixture's password, while OpenSSH uses its key.
    bool connect(qvtest::Sshd& sshd, int port) {
        app.emitFn = [this](const std::string& name, const qv::json& p) {
            if (name != "xfer:done") return;
            std::lock_guard lk(mu);
            done[p["xid"].get<std::string>()] = p;
            cv.notify_all();
        };
        if (!app.InitVault("bench master password").ok()) return false;
        qv::CredInput in;
        in.name = "bench";
        in.kind = "password";
        in.password = sshd.password;
        auto cred = app.SaveCred(in);
        if (!cred.ok()) return false;
        qv::Host h;
        h.name = "bench";
        h.addr = "127.0.0.1";
        h.port = port;
        h.user = sshd.user;
        h.credId = cred->id;
        auto t = app.TestConnect(h, "");
        // The host key is trusted only when the test connection fails with an error starting
        // "HOSTKEY_NEW|"; any other failure shows up at Connect.
        if (!t.ok() && t.error().rfind("HOSTKEY_NEW|", 0) == 0)
            (void)app.TrustHostKey("127.0.0.1:" + std::to_string(port));
        auto saved = app.SaveHost(h);
        if (!saved.ok()) return false;
        qv::ConnectOpts o;
        o.hostId = saved->id;
        o.cols = 80;
        o.rows = 24;
        auto c = app.Connect(o);
        if (!c.ok()) {
            std::fprintf(stderr, "connect: %s\n", c.error().c_str());
            return false;
        }
        sid = c->id;
        return app.SftpHome(sid).ok();  // opens the channel outside the timings
    }

    // Milliseconds per request-and-reply (REALPATH), sequentially.
    double roundTrip(int n) {
        auto t0 = Clock::now();
        // Results are ignored; only the elapsed time counts, divided by n.
        for (int i = 0; i < n; ++i) (void)app.SftpHome(sid);
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    }

    // Seconds from the call to "xfer:done"; negative on failure.
    double run(bool upload, const std::string& from, const std::string& to) {
        auto t0 = Clock::now();
        // Either call takes a list of one path and gives the transfer's id, which "xfer:done"
        // carries back as "xid".
        auto x = upload ? app.SftpUpload(sid, {from}, to) : app.SftpDownload(sid, {from}, to);
        if (!x.ok()) {
            std::fprintf(stderr, "start: %s\n", x.error().c_str());
            return -1;
        }
        std::unique_lock lk(mu);
        // The done map keeps results that arrive before this wait begins, so a fast transfer is
        // not missed.
        cv.wait(lk, [&] { return done.count(*x) != 0; });
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // A payload with "err" marks a failed transfer, and its time is discarded.
        if (done[*x].contains("err")) {
            std::fprintf(stderr, "transfer: %s\n", done[*x]["err"].get<std::string>().c_str());
            return -1;
        }
        return s;
    }
};

// --- OpenSSH's sftp ----------------------------------------------------------------------------

double opensshBatch(qvtest::Sshd& sshd, int port, const std::string& batch) {
    // The batch file lives in tmpfs and is overwritten on each call.
    std::string bf = "/dev/shm/qvbench-batch";
    {
        FILE* f = std::fopen(bf.c_str(), "w");
        std::fputs(batch.c_str(), f);
        std::fclose(f);
    }
    // sftp -b runs the file's commands without prompts. A nonzero exit, as when a batch command
    // fails, makes this function return -1.
    std::string cmd = "sftp -q -b " + bf + " -i " + sshd.keyPath +
                      " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
                      " -P " + std::to_string(port) + " " + sshd.user + "@127.0.0.1 >/dev/null 2>&1";
    auto t0 = Clock::now();
    int rc = qvtest::runShell(cmd);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Timed around the whole command, so login is included; runLink subtracts it.
    return rc == 0 ? s : -1;
}

// Reports a failed shell command but carries on.
void sh(const std::string& cmd) {
    if (qvtest::runShell(cmd) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    long sizeMiB = 1024;
    int files = 1000;
    std::string only;
    // Flag-value pairs; a trailing flag with no value is skipped.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib") sizeMiB = std::stol(argv[i + 1]);
        else if (a == "--files") files = std::stoi(argv[i + 1]);
        else if (a == "--only") only = argv[i + 1];
    }
    const std::string cipher = "aes128-gcm@openssh.com";
    qvtest::Sshd sshd;
    qvtest::Sshd::Options so;
    // sshd offers only this cipher, so both clients must use it.
    so.extraConfig = {"Ciphers " + cipher};
    if (!sshd.start(so)) {
        std::fprintf(stderr, "sshd: %s\n", sshd.lastError().c_str());
        return 1;
    }

    // Both trees are in /dev/shm so that disk speed does not enter the figures.
    const std::string L = "/dev/shm/qvbench-local", R = "/dev/shm/qvbench-remote";
    sh("rm -rf " + L + " " + R + " && mkdir -p " + L + "/src/tree " + R);
    sh("head -c " + std::to_string(sizeMiB) + "M /dev/urandom > " + L + "/src/big.bin");
    for (int d = 0; d < 10; ++d) sh("mkdir -p " + L + "/src/tree/d" + std::to_string(d));
    // File i goes to directory d(i % 10), so f23 lands in d3, spreading the files evenly over the
    // ten directories.
    sh("for i in $(seq 0 " + std::to_string(files - 1) + "); do head -c 4096 /dev/urandom > " + L +
       "/src/tree/d$((i % 10))/f$i; done");
    // The remote root must belong to the test account for its uploads to be written.
    sh("chown -R " + sshd.user + ": " + R);

    std::printf("SFTP transfer benchmark: %ld MiB file, tree of %d x 4 KiB, cipher %s\n", sizeMiB, files,
                cipher.c_str());
    std::printf("%-10s %-16s %10s %10s %8s\n", "link", "case", "ours s", "openssh s", "ratio");

    auto runLink = [&](const char* link, int port) {
        char tmpl[] = "/tmp/qvbench-home-XXXXXX";  // a fresh vault for each run
        // Set before Ours is built, so its App opens the new directory.
        setenv("QUORVEL_HOME", (std::string(mkdtemp(tmpl)) + "/data").c_str(), 1);
        Ours ours;
        if (!ours.connect(sshd, port)) {
            std::fprintf(stderr, "our connection failed\n");
            return;
        }
        // OpenSSH pays for its login in every batch; measure it alone and take it off.
        double login = 1e9;
        // The smallest of three logins is taken off, the least that a login was seen to cost.
        for (int i = 0; i < 3; ++i) login = std::min(login, opensshBatch(sshd, port, "pwd\n"));

        struct Case {
            const char* name;
            bool upload;
            std::string ourFrom, ourTo, batch;
            std::string reset;
        };
        // Order matters: each download reads what the upload before it wrote under R, since a
        // download's reset clears only the local side. A failed upload therefore makes the next
        // download fail as well.
        const Case cases[] = {
            {"upload 1 file", true, L + "/src/big.bin", R + "/ours", "put " + L + "/src/big.bin " + R + "/ossh/big.bin\n",
             "rm -rf " + R + "/ours " + R + "/ossh && mkdir -p " + R + "/ours " + R + "/ossh && chown -R " +
                 sshd.user + ": " + R},
            {"download 1 file", false, R + "/ours/big.bin", L + "/ours", "get " + R + "/ossh/big.bin " + L + "/ossh/\n",
             "rm -rf " + L + "/ours " + L + "/ossh && mkdir -p " + L + "/ours " + L + "/ossh"},
            {"upload tree", true, L + "/src/tree", R + "/ours", "put -r " + L + "/src/tree " + R + "/ossh/tree\n",
             "rm -rf " + R + "/ours " + R + "/ossh && mkdir -p " + R + "/ours " + R + "/ossh && chown -R " +
                 sshd.user + ": " + R},
            {"download tree", false, R + "/ours/tree", L + "/ours", "get -r " + R + "/ossh/tree " + L + "/ossh/\n",
             "rm -rf " + L + "/ours " + L + "/ossh && mkdir -p " + L + "/ours " + L + "/ossh"},
        };
        for (const auto& c : cases) {
            sh(c.reset);
            double a = ours.run(c.upload, c.ourFrom, c.ourTo);
            double b = opensshBatch(sshd, port, c.batch);
            // The login time is taken off, floored at 1 ms so the ratio stays positive; a failed
            // batch keeps its -1.
            if (b > 0) b = std::max(b - login, 1e-3);
            // The ratio prints as -1 when either side failed.
            std::printf("%-10s %-16s %10.2f %10.2f %8.2f\n", link, c.name, a, b, (a > 0 && b > 0) ? a / b : -1.0);
            // Flushed so that each row shows as soon as its case ends.
            std::fflush(stdout);
        }
        std::printf("%-10s (OpenSSH login %.2f s taken off its times; our request round trip %.2f ms)\n", link,
                    login, ours.roundTrip(port == sshd.port() ? 200 : 20));
        // The session is closed before Ours is destroyed, and before main destroys the proxy,
        // whose destructor waits for its connections to close.
        ours.app.shutdown();
        qv::waitSessionTasks(10s);
    };

    if (only.empty() || only == "loopback") runLink("loopback", sshd.port());
    if (only.empty() || only == "delay") {
        // 20 ms each way gives 40 ms of round trip. The proxy lives only inside this block.
        DelayProxy proxy(sshd.port(), 20ms);
        runLink("rtt 40ms", proxy.port());
    }
    // Removes both trees and the batch file.
    sh("rm -rf " + L + " " + R + " /dev/shm/qvbench-batch");
    return 0;
}
