// A real OpenSSH server for integration tests: /usr/sbin/sshd -D on 127.0.0.1 on a free port, with
// its own host key, configuration and a temporary account (password and public key logins, the
// sftp subsystem). We run as root, so the account is made with useradd and removed at stop().
//
//   qvtest::Sshd sshd;             // nothing runs yet
//   ASSERT_TRUE(sshd.start()) << sshd.lastError();
//   connect to 127.0.0.1:sshd.port() as sshd.user with sshd.password or sshd.keyPath
//   sshd.freeze(); ... sshd.thaw();  // SIGSTOP / SIGCONT of the server and every process it forked
//
// Each fixture makes its own account ("qvt" + pid + counter), so test programs may run at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

class Sshd {
public:
    struct Options {
        // Host key types, in the order sshd lists them ("ed25519", "ecdsa", "rsa").
        std::vector<std::string> hostKeyTypes{"ed25519"};
        bool passwordLogin = true;
        // Lines appended to sshd_config (e.g. "ClientAliveInterval 0").
        std::vector<std::string> extraConfig;
    };

    Sshd();
    ~Sshd();  // stop()
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    bool start();  // with default options
    bool start(const Options& o);
    // Stops the server (and every session it serves), keeping account, keys and port; start()
    // again with other options reuses them (e.g. another host key type on the same address).
    void halt();
    // Stops everything and removes the account, its home and the fixture's folder.
    void stop();
    void freeze();
    void thaw();
    // SIGKILL of every process serving a connection (the listener stays): each client sees its
    // TCP connection end as the kernel closes the dead processes' sockets.
    void dropConnections();
    // SIGKILL of the listener and everything it forked, as a crash or power cut would end them;
    // start() afterwards listens again on the same port with the same host keys.
    void crash();

    int port() const { return port_; }
    const std::string& lastError() const { return err_; }

    std::string user;      // the test account
    std::string password;  // its password (random per fixture)
    std::string home;      // its home folder (starts without ~/.ssh)
    std::string keyPath;   // an authorized Ed25519 private key (OpenSSH format, no passphrase)
    std::string pubPath;   // its public key line
    std::string dir;       // the fixture's folder (config, host keys, log)
    std::string hostKeyPub(const std::string& type) const { return dir + "/host_" + type + ".pub"; }
    std::string log() const;  // sshd's log so far

private:
    bool makeAccount();
    std::vector<pid_t> tree() const;  // the server and all its descendants
    pid_t pid_ = -1;
    int port_ = 0;
    bool account_ = false;
    std::string err_;
};

// Runs a command through /bin/sh; returns its exit status and fills `out` with its output.
int runShell(const std::string& cmd, std::string* out = nullptr);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
// The whole content of a file ("" when missing).
std::string slurp(const std::string& path);

}  // namespace qvtest
