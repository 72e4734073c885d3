/*
 * Starts and controls a real sshd child process for integration tests, and removes everything
 * afterwards. The first start() makes a temporary folder, a system account with a random password
 * and a client key authorized through a file in that folder, and picks a port. A later start after
 * halt() or crash() reuses all of these and only rewrites the config and forks again. Readiness
 * means a connection receives the server's identification. Process control works on the processes
 * found by following parent links in /proc from the listener's pid, so it also reaches the
 * processes serving each connection.
 */
#include "sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace qvtest {

int runShell(const std::string& cmd, std::string* out) {
    // All output is read to the end before pclose, so a talkative command cannot block on a full
    // pipe. A command killed by a signal returns -1, the same as a failed popen.
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string o;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
    int st = pclose(p);
    if (out != nullptr) *out = o;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int freeTcpPort() {
    // Binding port 0 makes the kernel assign a port, and the socket is closed right away; the port
    // is known to be free only at that moment.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

namespace {
std::atomic<int> gCounter{0};

std::string randomHex(int n) {
    std::random_device rd;
    std::string s;
    const char* d = "0123456789abcdef";
    // Each hex digit comes from the random device, so 20 digits carry 80 bits.
    for (int i = 0; i < n; ++i) s += d[rd() % 16];
    return s;
}

// The server answers with its identification string once it is ready.
bool waitReady(int port, std::chrono::milliseconds limit) {
    // Tries every 30 ms until the limit. Each try connects, waits up to 2 s for exactly four
    // bytes, and succeeds only if they are "SSH-". A refused connect simply tries again.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            char buf[8] = {};
            timeval tv{2, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = recv(s, buf, 4, MSG_WAITALL);
            close(s);
            if (n == 4 && std::memcmp(buf, "SSH-", 4) == 0) return true;
        } else {
            close(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}
}  // namespace

Sshd::Sshd() = default;
Sshd::~Sshd() { stop(); }

std::string Sshd::log() const { return slurp(dir + "/sshd.log"); }

bool Sshd::makeAccount() {
    // The pid and a process-wide counter keep names distinct within and across test programs; the
    // second fixture in pid 4321 is qvt4321x1.
    user = "qvt" + std::to_string(getpid()) + "x" + std::to_string(gCounter.fetch_add(1));
    password = randomHex(20);
    home = "/home/" + user;
    std::string out;
    // A leftover account with the same name is removed first, and the result of that is ignored.
    runShell("userdel -r " + user + " >/dev/null 2>&1");
    if (runShell("useradd -m -s /bin/bash " + user + " 2>&1", &out) != 0) {
        err_ = "useradd: " + out;
        return false;
    }
    // Set as soon as the account exists, so stop() removes it even if a later step fails.
    account_ = true;
    if (runShell("echo '" + user + ":" + password + "' | chpasswd 2>&1", &out) != 0) {
        err_ = "chpasswd: " + out;
        return false;
    }
    // The client key lives in the fixture folder and is deleted along with it.
    keyPath = dir + "/client_ed25519";
    pubPath = keyPath + ".pub";
    if (runShell("ssh-keygen -q -t ed25519 -N '' -C fixture -f " + keyPath + " 2>&1", &out) != 0) {
        err_ = "ssh-keygen: " + out;
        return false;
    }
    // Authorized through the fixture's own file, so that the account's ~/.ssh stays untouched.
    runShell("cp " + pubPath + " " + dir + "/authorized_keys && chmod 644 " + dir + "/authorized_keys");
    return true;
}

bool Sshd::start() { return start(Options{}); }

bool Sshd::start(const Options& o) {
    // If the server is already running, the options are ignored.
    if (pid_ > 0) return true;
    // Only the first start creates the folder, account and port. halt() and crash() keep dir, so a
    // later start reuses the same port and account.
    if (dir.empty()) {
        char tmpl[] = "/tmp/qv-sshd-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            err_ = "mkdtemp failed";
            return false;
        }
        dir = tmpl;
        // Widened from mkdtemp's 0700 so that other users, the test account among them, can enter
        // the folder.
        chmod(dir.c_str(), 0755);
        if (!makeAccount()) return false;
        port_ = freeTcpPort();
    }
    mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
    std::ostringstream cfg;
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
    for (const auto& t : o.hostKeyTypes) {
        std::string k = dir + "/host_" + t;
        // Host keys made by an earlier start are kept, so a restart presents the same key for that
        // type.
        if (access(k.c_str(), F_OK) != 0) {
            std::string out;
            if (runShell("ssh-keygen -q -t " + t + " -N '' -f " + k + " 2>&1", &out) != 0) {
                err_ = "ssh-keygen host key: " + out;
                return false;
            }
        }
        cfg << "HostKey " << k << "\n";
    }
    cfg << "PidFile " << dir << "/sshd.pid\n"
        << "UsePAM no\nStrictModes no\n"
        << "PasswordAuthentication " << (o.passwordLogin ? "yes" : "no") << "\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        << "AuthorizedKeysFile .ssh/authorized_keys " << dir << "/authorized_keys\n"
        << "Subsystem sftp /usr/lib/openssh/sftp-server\n"
        << "PermitRootLogin no\nPrintMotd no\nPrintLastLog no\nLogLevel ERROR\n"
        << "MaxStartups 200\nMaxSessions 64\nMaxAuthTries 20\nClientAliveInterval 0\n";
    // Most sshd keywords keep the first value read, so these lines add settings but cannot
    // override the ones above.
    for (const auto& l : o.extraConfig) cfg << l << "\n";
    {
        // Closing the stream at the end of this scope writes the file out before the child reads
        // it.
        std::ofstream f(dir + "/sshd_config");
        f << cfg.str();
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::string conf = dir + "/sshd_config", logf = dir + "/sshd.log";
        // -D keeps sshd in the foreground, so the forked pid is the listener that tree() and
        // waitpid work on.
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), "-E", logf.c_str(), static_cast<char*>(nullptr));
        // This line runs only if execl failed; 127 is the conventional code for a command that
        // could not run.
        _exit(127);
    }
    pid_ = pid;
    if (!waitReady(port_, std::chrono::seconds(10))) {
        // The log is copied into the error before halt() stops the child.
        err_ = "sshd did not start: " + log();
        halt();
        return false;
    }
    return true;
}

// Builds a map from each pid to its parent, read from /proc/<pid>/stat after the last ')' because
// the command name may itself contain ')' or spaces. It then walks breadth-first: out grows while
// it is walked, so grandchildren are found too. For listener 100, session 200 and its child 300,
// out becomes 100, 200, 300.
std::vector<pid_t> Sshd::tree() const {
    std::vector<pid_t> out;
    if (pid_ <= 0) return out;
    std::map<pid_t, pid_t> parent;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t p = static_cast<pid_t>(atoi(e->d_name));
            // Non-numeric entries such as "self" give 0 from atoi and are skipped.
            if (p <= 0) continue;
            std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
            auto r = st.rfind(')');
            if (r == std::string::npos) continue;
            std::istringstream in(st.substr(r + 2));
            char state;
            pid_t pp;
            in >> state >> pp;
            parent[p] = pp;
        }
        closedir(d);
    }
    out.push_back(pid_);
    for (std::size_t i = 0; i < out.size(); ++i)
        for (auto& [p, pp] : parent)
            if (pp == out[i]) out.push_back(p);
    return out;
}

void Sshd::freeze() {
    for (pid_t p : tree()) kill(p, SIGSTOP);
}

void Sshd::thaw() {
    for (pid_t p : tree()) kill(p, SIGCONT);
}

void Sshd::dropConnections() {
    for (pid_t p : tree())
        if (p != pid_) kill(p, SIGKILL);
}

void Sshd::crash() {
    if (pid_ <= 0) return;
    for (pid_t p : tree()) kill(p, SIGKILL);
    int st;
    // waitpid reaps the listener so it does not remain a zombie.
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

void Sshd::halt() {
    if (pid_ <= 0) return;
    auto all = tree();
    // Stopped processes are continued first; until then a SIGTERM would only stay pending.
    for (pid_t p : all) kill(p, SIGCONT);
    for (pid_t p : all) kill(p, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    // Session processes are not our children; give them a moment, then make sure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t p : all)
        if (p != pid_) kill(p, SIGKILL);
    pid_ = -1;
}

void Sshd::stop() {
    // halt() runs first, then the account and folder are removed. Each step checks its own state,
    // so stop() may run more than once, as the destructor does after an explicit call.
    halt();
    if (account_) {
        runShell("userdel -r -f " + user + " >/dev/null 2>&1");
        account_ = false;
    }
    if (!dir.empty()) {
        runShell("rm -rf '" + dir + "'");
        dir.clear();
    }
}

}  // namespace qvtest
