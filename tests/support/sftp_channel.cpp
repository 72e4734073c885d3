/*
 * Provides the descriptor-backed byte channels and the file set-up helpers that the SFTP tests
 * use. FdChannel reads and writes raw descriptors and uses an eventfd so that close() can wake a
 * reader blocked in poll. SftpServerProcess spawns sftp-server with its stdin and stdout on pipes
 * and hands the other pipe ends to FdChannel. TempDir and the file helpers prepare the directories
 * those servers work in. On destruction, the channel is closed first, and then the child is
 * terminated and reaped.
 */
#include "support/sftp_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv::test {

// The eventfd starts at zero and is unreadable until close() adds one to it, so poll in read()
// sees it only after a close.
FdChannel::FdChannel(int rfd, int wfd) : rfd_(rfd), wfd_(wfd), wake_(eventfd(0, EFD_CLOEXEC)) {}

// Closing first wakes any reader still in poll before its descriptors go away; rfd and wfd may be
// one socket, so that descriptor is closed only once.
FdChannel::~FdChannel() {
    close();
    ::close(rfd_);
    if (wfd_ != rfd_) ::close(wfd_);
    ::close(wake_);
}

// Polls the data descriptor and the wake eventfd with no timeout; a wake or the closed flag
// becomes a "channel closed" error even when data is also ready, and a zero-byte read (peer
// end-of-file) is returned as 0.
Result<std::size_t> FdChannel::read(uint8_t* buf, std::size_t n) {
    for (;;) {
        if (closed_) return err("channel closed");
        pollfd fds[2] = {{rfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return err(std::strerror(errno));
        if (closed_ || (fds[1].revents & POLLIN)) return err("channel closed");
        ssize_t k = ::read(rfd_, buf, n);
        // EAGAIN goes back to poll instead of failing, so a descriptor without data yet just
        // waits.
        if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (k < 0) return err(std::strerror(errno));
        return std::size_t(k);
    }
}

// The mutex keeps each call's bytes contiguous across partial writes when several threads write;
// written_ also counts bytes of a call that fails partway.
Result<void> FdChannel::write(const uint8_t* buf, std::size_t n) {
    std::lock_guard lk(wmu_);
    while (n > 0) {
        if (closed_) return err("channel closed");
        ssize_t k = ::write(wfd_, buf, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return err(std::strerror(errno));
        buf += k;
        n -= std::size_t(k);
        written_ += std::size_t(k);
    }
    return {};
}

void FdChannel::close() {
    // exchange makes close idempotent: only the first caller signals the eventfd and shuts the
    // descriptor down.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // A writer blocked on a full pipe wakes when the peer end goes away; shutting down a
    // socket does that at once.
    ::shutdown(wfd_, SHUT_RDWR);
}

// The pipe called in carries client to server stdin, and the pipe called out carries server stdout
// back; O_CLOEXEC keeps the parent's ends out of the child, while dup2 onto 0 and 1 leaves the
// child's copies open across exec.
std::unique_ptr<SftpServerProcess> SftpServerProcess::spawn(const std::string& dir, bool asNobody) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    const char* plain[] = {"sftp-server", nullptr};
    // setpriv switches the real and effective ids to 65534 and drops supplementary groups before
    // it execs sftp-server.
    const char* nobody[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/usr/lib/openssh/sftp-server", nullptr};
    pid_t pid = 0;
    int rc = asNobody ? posix_spawn(&pid, "/usr/bin/setpriv", &fa, nullptr, const_cast<char**>(nobody), environ)
                      : posix_spawn(&pid, "/usr/lib/openssh/sftp-server", &fa, nullptr, const_cast<char**>(plain),
                                    environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn sftp-server");
    // The channel reads the server's stdout from out[0] and writes its stdin through in[1].
    return std::unique_ptr<SftpServerProcess>(new SftpServerProcess(out[0], in[1], pid));
}

// waitpid blocks until the terminated child is reaped, so no zombie outlives the object.
SftpServerProcess::~SftpServerProcess() {
    close();
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place and creates the directory with owner-only
    // access.
    char tmpl[] = "/tmp/qv-sftp-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests leave read-only folders behind on purpose; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Only real directories get owner rwx added; symlinks are skipped so their targets are
        // left alone, and an iteration error stops the walk but remove_all is still attempted.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    // The throwing overload is used here, so a parent that cannot be created throws before the
    // file is opened.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
    if (!f) throw std::runtime_error("write " + path);
}

// A missing file yields an empty string, since nothing is copied into the stream.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // symlink_status makes a dangling symlink count as existing; a lookup error yields false.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace qv::test
