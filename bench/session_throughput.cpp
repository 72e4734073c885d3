// Terminal output throughput and the memory of idle sessions, ours against OpenSSH's client on
// the same sshd in one run.
//
// 1. `cat` of a 256 MiB text file in a terminal: from Connect to the last "term:data" handed to
//    the event sink (which acknowledges at once, as the page does), against
//    `ssh -tt ... cat FILE > /dev/null` (connection set-up included on both sides).
// 2. Resident memory of 20 idle terminal sessions in this process, against the resident memory of
//    20 idle `ssh -tt` clients.
//
//   bench_session_throughput [--size-mib N] [--sessions N] [--runs N]
//
// Needs root (the sshd fixture makes a test account). Prints figures and ratios ours/OpenSSH
// (below 1 is better). Never fails on a number.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "session/session.h"
#include "support/sshd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Adds user and system time. Seconds and microseconds are summed separately, so the microsecond
// parts may exceed a second: 1 s 600000 µs of user time plus 0 s 500000 µs of system time gives 1
// + 1100000/1e6 = 2.1 s.
double cpuSeconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Reads the VmRSS line of /proc/<pid>/status, whose value is in kB. strtol starts just past the
// six characters of "VmRSS:" and skips the spaces before the number. Gives 0 when the line is not
// found.
long rssKiB(pid_t pid) {
    std::string st = qvtest::slurp("/proc/" + std::to_string(pid) + "/status");
    auto p = st.find("VmRSS:");
    return p == std::string::npos ? 0 : std::strtol(st.c_str() + p + 6, nullptr, 10);
}

// Arguments for an OpenSSH client to the fixture's account, using its key. -tt forces a remote
// terminal even though stdin is no terminal. BatchMode forbids prompts, and host keys are neither
// checked nor recorded. The destination comes last so that a caller may append a remote command.
std::vector<std::string> sshArgs(const qvtest::Sshd& sshd) {
    return {"ssh",
            "-tt",
            "-q",
            "-i",
            sshd.keyPath,
            "-p",
            std::to_string(sshd.port()),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            sshd.user + "@127.0.0.1"};
}

// Forks and execs ssh with stdout sent to `out`. Stdin is /dev/null or, with keepStdinOpen, the
// read end of a pipe whose write end goes to *stdinFd; the client then sees no end of input while
// the parent holds that end open. Gives -1 if the pipe cannot be made, and a child whose exec
// fails exits with 127.
pid_t spawn(std::vector<std::string> args, const char* out, bool keepStdinOpen, int* stdinFd = nullptr) {
    int pipefd[2] = {-1, -1};
    if (keepStdinOpen && pipe(pipefd) != 0) return -1;
    std::fflush(nullptr);  // or the child writes our buffered report a second time
    pid_t pid = fork();
    if (pid == 0) {
        if (keepStdinOpen) {
            dup2(pipefd[0], 0);
            close(pipefd[1]);
        } else {
            freopen("/dev/null", "r", stdin);
        }
        freopen(out, "w", stdout);
        std::vector<char*> av;
        // args is taken by value, so these pointers into its strings stay valid up to execvp.
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        execvp("ssh", av.data());
        _exit(127);
    }
    if (keepStdinOpen) {
        close(pipefd[0]);
        if (stdinFd != nullptr) *stdinFd = pipefd[1];
    }
    return pid;
}

// Receives every event the App emits. It counts the decoded bytes of "term:data", notes when the
// last one came and acknowledges them. It also counts "term:closed" so that main can block until a
// session has ended. The atomics and the mutex are there because main reads these values while
// events arrive on another thread.
class Sink {
public:
    explicit Sink(qv::App& app) : app_(app) {}
    void operator()(const std::string& name, const qv::json& p) {
        if (name == "term:data") {
            const std::string& d = p["d"].get_ref<const std::string&>();
            // The payload "d" is base64: each 4 characters carry 3 bytes, less one per '=' pad. A
            // 4-character payload ending in "==" counts 3 - 1 - 1 = 1 byte, and one ending in a
            // single '=' counts 2.
            std::size_t n = d.size() / 4 * 3;
            if (!d.empty() && d.back() == '=') --n;
            if (d.size() > 1 && d[d.size() - 2] == '=') --n;
            bytes_ += static_cast<int64_t>(n);
            // Stored as a tick count in an atomic integer; last() turns it back into a
            // steady_clock time point.
            lastNs_ = Clock::now().time_since_epoch().count();
            app_.ackOutput(p["id"].get<std::string>(), static_cast<int64_t>(n));
        } else if (name == "term:closed") {
            std::lock_guard<std::mutex> lk(mu_);
            ++closed_;
            cv_.notify_all();
        }
    }
    // Blocks until at least n "term:closed" events have arrived in total. The count is never
    // reset, so callers pass a running total.
    void waitClosed(int n) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return closed_ >= n; });
    }
    std::atomic<int64_t> bytes_{0};
    std::atomic<Clock::rep> lastNs_{0};  // when the last "term:data" arrived
    Clock::time_point last() const { return Clock::time_point(Clock::duration(lastNs_.load())); }

private:
    qv::App& app_;
    std::mutex mu_;
    std::condition_variable cv_;
    int closed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int sizeMiB = 256, sessions = 20, runs = 3;
    // Options come in flag-value pairs. An unknown flag, or a flag with no value after it, is
    // skipped, and atoi turns a non-numeric value into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib") sizeMiB = std::atoi(argv[i + 1]);
        else if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    }
    // Ignoring SIGPIPE makes a write to a closed pipe or socket return an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    qvtest::Sshd sshd;
    if (!sshd.start()) {
        std::fprintf(stderr, "sshd: %s\n", sshd.lastError().c_str());
        return 1;
    }
    const std::string file = sshd.dir + "/big.txt";
    // Printable text, as a log file would be: base64 lines of 76 characters.
    qvtest::runShell("head -c " + std::to_string(sizeMiB * 3 / 4) + "M /dev/urandom | base64 > " + file +
                     " && chmod 644 " + file + " && chmod 755 " + sshd.dir);
    // The size is read back rather than taken from sizeMiB. sizeMiB*3/4 MiB of random bytes become
    // sizeMiB MiB of base64 plus one newline per 76 characters: 256 gives 192 MiB of input and a
    // little over 256 MiB of text.
    const auto fileBytes = std::filesystem::file_size(file);

    char tmpl[] = "/tmp/qv-bench-XXXXXX";
    // A fresh directory from mkdtemp, so InitVault below always starts with no vault.
    setenv("QUORVEL_HOME", (std::string(mkdtemp(tmpl)) + "/data").c_str(), 1);
    qv::App app;
    Sink sink(app);
    app.emitFn = [&](const std::string& n, const qv::json& p) { sink(n, p); };
    if (!app.InitVault("bench master password").ok()) return 1;
    qv::CredInput ci;
    ci.name = "bench";
    ci.kind = "key";
    ci.privateKey = qvtest::slurp(sshd.keyPath);
    auto cred = app.SaveCred(ci);
    qv::Host h;
    h.name = "bench";
    h.addr = "127.0.0.1";
    h.port = sshd.port();
    h.user = sshd.user;
    h.credId = cred->id;
    auto host = app.SaveHost(h);
    // Any failure of the test connection is taken as an unknown host key, and the fixture's key is
    // trusted before the sessions connect.
    if (auto r = app.TestConnect(*host, ""); !r.ok()) (void)app.TrustHostKey("127.0.0.1:" + std::to_string(sshd.port()));

    // --- 1. throughput ---------------------------------------------------------------------
    std::vector<double> ours, theirs, oursCpu, theirsCpu;
    // Running total of expected "term:closed" events, matching Sink's cumulative count.
    int closedSoFar = 0;
    for (int run = 0; run < runs; ++run) {
        // Only the byte count is reset per run; the time of the last data is overwritten by each
        // new "term:data".
        sink.bytes_ = 0;
        rusage r0{};
        // RUSAGE_SELF counts every thread of this process, so the App's work on any thread is
        // included.
        getrusage(RUSAGE_SELF, &r0);
        auto t0 = Clock::now();
        qv::ConnectOpts o;
        o.hostId = host->id;
        o.cols = 120;
        o.rows = 40;
        auto c = app.Connect(o);
        if (!c.ok()) {
            std::fprintf(stderr, "Connect: %s\n", c.error().c_str());
            return 1;
        }
        (void)app.Write(c->id, "exec cat " + file + "\n");
        // The command sent uses exec, so the remote shell is replaced by cat and the session
        // closes when cat ends. That closing is the sign that all output has been sent.
        sink.waitClosed(++closedSoFar);
        // Timed from before Connect to the last data, not to the close, like the OpenSSH timing,
        // which also includes connection set-up.
        ours.push_back(std::chrono::duration<double>(sink.last() - t0).count());
        rusage r1{};
        getrusage(RUSAGE_SELF, &r1);
        oursCpu.push_back(cpuSeconds(r1) - cpuSeconds(r0));
        // Only warns; a short count still yields a time.
        if (sink.bytes_ < static_cast<int64_t>(fileBytes))
            std::fprintf(stderr, "warning: only %lld of %llu bytes arrived\n", static_cast<long long>(sink.bytes_.load()),
                         static_cast<unsigned long long>(fileBytes));

        auto args = sshArgs(sshd);
        args.push_back("cat " + file);
        auto s0 = Clock::now();
        pid_t pid = spawn(args, "/dev/null", false);
        int st = 0;
        rusage rc{};
        // wait4 fills in the child's own resource usage, so the OpenSSH CPU figure is the client's
        // alone.
        wait4(pid, &st, 0, &rc);
        theirs.push_back(std::chrono::duration<double>(Clock::now() - s0).count());
        theirsCpu.push_back(cpuSeconds(rc));
    }
    for (auto* v : {&ours, &theirs, &oursCpu, &theirsCpu}) std::sort(v->begin(), v->end());
    // The median is the middle element after sorting, index 1 of 3 runs. With an even count the
    // upper of the two middle elements is used.
    const double o = ours[ours.size() / 2], t = theirs[theirs.size() / 2];
    const double mib = static_cast<double>(fileBytes) / (1 << 20);
    std::printf("terminal output, cat of %.0f MiB (median of %d runs)\n", mib, runs);
    std::printf("  ours     %7.2f s  %7.1f MiB/s\n", o, mib / o);
    std::printf("  ssh -tt  %7.2f s  %7.1f MiB/s\n", t, mib / t);
    std::printf("  ratio ours/OpenSSH: %.2f (goal <= 1.25)\n", o / t);
    const double oc = oursCpu[oursCpu.size() / 2], tc = theirsCpu[theirsCpu.size() / 2];
    std::printf("  client CPU time: ours %.2f s, ssh %.2f s, ratio %.2f\n", oc, tc, oc / tc);

    // --- 2. Ctrl+C after `yes`: how long output goes on, and how much of it -------------------
    {
        qv::ConnectOpts o;
        o.hostId = host->id;
        o.cols = 120;
        o.rows = 40;
        auto c = app.Connect(o);
        if (c.ok()) {
            (void)app.Write(c->id, "yes\n");
            std::this_thread::sleep_for(1s);
            // Byte total taken at the moment Ctrl+C is sent, after a second of `yes` output.
            const int64_t before = sink.bytes_;
            // The "\x03" written next is the Ctrl+C byte, which the remote terminal turns into an
            // interrupt for yes.
            const auto t0 = Clock::now();
            (void)app.Write(c->id, "\x03");
            // Output has ended once nothing arrived for half a second.
            for (;;) {
                std::this_thread::sleep_for(50ms);
                if (Clock::now() - sink.last() > 500ms) break;
            }
            // Measured to the last data, not to now, so the half second of quiet used to detect
            // the end is not counted.
            const double ms = std::chrono::duration<double, std::milli>(sink.last() - t0).count();
            std::printf("Ctrl+C after yes (sink acknowledging at once)\n");
            std::printf("  output ended %.0f ms after Ctrl+C, %.0f KiB after it\n", ms,
                        static_cast<double>(sink.bytes_ - before) / 1024.0);
            (void)app.Disconnect(c->id);
            // Disconnect produces one more "term:closed". It is awaited so that the next section
            // starts with no live session.
            sink.waitClosed(++closedSoFar);
        }
    }

    // --- 3. memory of idle sessions --------------------------------------------------------
    app.shutdown();
    sink.waitClosed(closedSoFar);
    qv::waitSessionTasks(10s);
    // A short pause after the earlier sessions were shut down, before the baseline is read.
    std::this_thread::sleep_for(500ms);
    // Baseline resident size of the whole process before the idle sessions open.
    const long before = rssKiB(getpid());
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
        qv::ConnectOpts co;
        co.hostId = host->id;
        co.cols = 120;
        co.rows = 40;
        auto c = app.Connect(co);
        // Failed connects are left out; the per-session figure divides by the sessions that did
        // connect.
        if (c.ok()) ids.push_back(c->id);
    }
    // A second for the sessions to settle before memory is measured.
    std::this_thread::sleep_for(1s);
    const long after = rssKiB(getpid());
    std::vector<pid_t> clients;
    std::vector<int> stdins;
    for (int i = 0; i < sessions; ++i) {
        int fd = -1;
        // keepStdinOpen gives each client a stdin pipe that never ends, so an interactive ssh -tt
        // stays logged in and idle instead of quitting at end of input.
        clients.push_back(spawn(sshArgs(sshd), "/dev/null", true, &fd));
        stdins.push_back(fd);
    }
    // Three seconds for the clients to finish logging in before their memory is read.
    std::this_thread::sleep_for(3s);
    long theirsKiB = 0;
    // Each client is a separate process, so their VmRSS values are summed; a client whose line is
    // not found adds 0.
    for (pid_t p : clients) theirsKiB += rssKiB(p);
    for (pid_t p : clients) kill(p, SIGTERM);
    for (pid_t p : clients) waitpid(p, nullptr, 0);
    // The write ends are closed only after the clients are reaped.
    for (int fd : stdins) close(fd);
    // max with 1 keeps the division defined when no session connected.
    const double oursPer = static_cast<double>(after - before) / static_cast<double>(std::max<std::size_t>(ids.size(), 1));
    const double theirsPer = static_cast<double>(theirsKiB) / sessions;
    std::printf("memory of %zu idle sessions\n", ids.size());
    std::printf("  ours     %7ld KiB added to the process (%.0f KiB per session)\n", after - before, oursPer);
    std::printf("  ssh -tt  %7ld KiB resident in %d clients (%.0f KiB per client)\n", theirsKiB, sessions, theirsPer);
    std::printf("  ratio ours/OpenSSH per session: %.2f\n", oursPer / theirsPer);
    app.shutdown();
    qv::waitSessionTasks(10s);
    return 0;
}
