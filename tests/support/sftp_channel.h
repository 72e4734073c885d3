// Byte channels for SFTP tests: a pair of file descriptors (pipes or one socket), and the real
// OpenSSH sftp-server spawned over pipes so that the client speaks the real protocol with no SSH
// in between.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/bytechannel.h"

namespace qv::test {

// Reads from `rfd`, writes to `wfd` (they may be the same socket). Owns both. close() wakes a
// blocked read through an eventfd, since closing a descriptor another thread polls is a race.
class FdChannel : public ByteChannel {
public:
    FdChannel(int rfd, int wfd);
    ~FdChannel() override;
    Result<std::size_t> read(uint8_t* buf, std::size_t n) override;
    Result<void> write(const uint8_t* buf, std::size_t n) override;
    void close() override;

    // Bytes written so far (tests check what the client sent).
    std::size_t written() const { return written_; }

private:
    int rfd_, wfd_, wake_;
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> written_{0};
    std::mutex wmu_;
};

// /usr/lib/openssh/sftp-server running with `dir` as its working directory (so "." is `dir`).
// Destroying the channel ends the process. With `asNobody` the server runs as the user nobody
// (through setpriv), so that permission checks apply even when the tests run as root.
class SftpServerProcess : public FdChannel {
public:
    static std::unique_ptr<SftpServerProcess> spawn(const std::string& dir, bool asNobody = false);
    ~SftpServerProcess() override;
    pid_t pid() const { return pid_; }

private:
    SftpServerProcess(int rfd, int wfd, pid_t pid) : FdChannel(rfd, wfd), pid_(pid) {}
    pid_t pid_;
};

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Small file helpers for test set-up.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

}  // namespace qv::test
