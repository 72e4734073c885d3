// Keys against the real OpenSSH tools: what ssh-keygen writes we read (with the fingerprint it
// prints), and what we generate ssh-keygen reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keys/keys.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a command with its arguments (no shell), standard output captured, standard error dropped.
Ran run(const std::vector<std::string>& argv) {
    // pipefd[0] is the read end, kept by the parent; pipefd[1] is the write end, which becomes the
    // child's standard output. On failure the default Ran is returned, with status -1 and no
    // output.
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid = fork();
    // In the child, standard output goes into the pipe and standard error to /dev/null. The child
    // also closes its copy of the read end, so only the parent holds it.
    if (pid == 0) {
        dup2(pipefd[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(pipefd[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH. It only returns if the program could not be started, and then
        // _exit(127) ends the child without running the parent's atexit handlers or flushing the
        // stdio buffers copied by fork.
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must close its write end. Otherwise read would never see end of file while a
    // writer stays open, and the loop below would block after the child exits.
    close(pipefd[1]);
    Ran r;
    char buf[4096];
    // Reads until end of file (0) or an error (-1), appending only the byte count each read
    // returned.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int st = 0;
    // The child is waited for only after the pipe is drained. A child with more output than the
    // pipe holds would otherwise block on a full pipe while the parent waits for it.
    waitpid(pid, &st, 0);
    // A child killed by a signal reports -1, the same as a failed pipe. Status 127 means the exec
    // failed.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits on runs of whitespace, across line breaks too. A .pub line gives the key type, the base64
// blob and the comment, in that order.
std::vector<std::string> fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> v;
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

class KeysInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's in tmpl in place and creates the folder. dir_ keeps
        // that name so TearDown can remove it.
        char tmpl[] = "/tmp/qv-keys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Any status but 127 counts as installed. 127 is what run reports when execvp could not
        // start the program.
        ASSERT_EQ(run({"ssh-keygen", "-V"}).status == 127, false) << "ssh-keygen is not installed";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // ssh-keygen's fingerprint of a key file: "256 SHA256:... comment (ED25519)".
    static std::string keygenFinger(const fs::path& p) {
        Ran r = run({"ssh-keygen", "-l", "-E", "sha256", "-f", p.string()});
        auto f = fields(r.out);
        // Field 1 of ssh-keygen -l is the fingerprint. On failure the message returned can never
        // equal a fingerprint, so the EXPECT_EQ that uses it fails and shows ssh-keygen's output.
        return r.status == 0 && f.size() >= 2 ? f[1] : "ssh-keygen -l failed: " + r.out;
    }

    fs::path dir_;
};

struct KeygenCase {
    std::string type, bits, format;
};

TEST_F(KeysInterop, KeysFromSshKeygenParseWithItsFingerprint) {
    // There are 11 type/format cases, each with and without a passphrase, giving 22 key files
    // named k0 to k21. Ed25519 appears only in RFC4716 form.
    const KeygenCase cases[] = {
        {"ed25519", "", "RFC4716"}, {"ecdsa", "256", "RFC4716"}, {"ecdsa", "384", "RFC4716"},
        {"ecdsa", "521", "RFC4716"}, {"rsa", "3072", "RFC4716"},
        {"ecdsa", "256", "PEM"},     {"ecdsa", "384", "PEM"},     {"ecdsa", "521", "PEM"},
        {"rsa", "3072", "PEM"},      {"ecdsa", "256", "PKCS8"},   {"rsa", "3072", "PKCS8"},
    };
    const std::string pass = "s3cret pass";
    int n = 0;
    for (const auto& c : cases) {
        for (bool protectedKey : {false, true}) {
            std::string label = c.type + c.bits + "/" + c.format + (protectedKey ? "/protected" : "");
            SCOPED_TRACE(label);
            fs::path p = dir_ / ("k" + std::to_string(n++));
            std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", c.type, "-m", c.format, "-C", "c-" + label,
                                             "-N", protectedKey ? pass : "", "-f", p.string()};
            // "-b bits" is inserted at index 4, after "ssh-keygen -q -t type" and before "-m".
            // Ed25519 has no bits, so it gets no -b.
            if (!c.bits.empty()) argv.insert(argv.begin() + 4, {"-b", c.bits});
            ASSERT_EQ(run(argv).status, 0);
            std::string text = readFile(p);
            ASSERT_THAT(text, StartsWith("-----BEGIN "));

            auto key = parseKey(text, protectedKey ? pass : "");
            ASSERT_TRUE(key.ok()) << key.error();
            auto info = describePublicKey(*key);
            ASSERT_TRUE(info.ok());
            // The fingerprint is checked against ssh-keygen's own. The type and blob are checked
            // against the .pub file ssh-keygen wrote beside the key.
            EXPECT_EQ(info->finger, keygenFinger(p));
            auto pub = fields(readFile(p.string() + ".pub"));
            ASSERT_GE(pub.size(), 2u);
            EXPECT_EQ(info->type, pub[0]);
            EXPECT_EQ(info->base64, pub[1]);

            // The same key pasted on one line, its line breaks turned into blanks.
            std::string flat = text;
            for (char& ch : flat)
                if (ch == '\n') ch = ' ';
            auto again = parseKey(flat, protectedKey ? pass : "");
            ASSERT_TRUE(again.ok()) << again.error();
            EXPECT_EQ(describePublicKey(*again)->finger, info->finger);

            if (protectedKey) {
                // A missing passphrase and one that is only one character short must give two
                // different error texts.
                EXPECT_EQ(parseKey(text, "").error(), "这个私钥有保护密码（passphrase），请填写");
                EXPECT_EQ(parseKey(text, "s3cret pas").error(), "私钥保护密码不对");
            }
        }
    }
}

TEST_F(KeysInterop, SshKeygenReadsOurGeneratedKey) {
    // The comment holds a space and three CJK characters. The expected "ops----" further down has
    // one dash for each of those four, not one per UTF-8 byte.
    auto text = generateEd25519("ops 服务器");
    ASSERT_TRUE(text.ok()) << text.error();
    fs::path p = dir_ / "gen_id";
    {
        std::ofstream f(p, std::ios::binary);
        f << text.value();
    }
    // The key file is narrowed to owner read and write before ssh-keygen is given it.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);

    Ran y = run({"ssh-keygen", "-y", "-f", p.string()});
    ASSERT_EQ(y.status, 0);
    auto pub = fields(y.out);
    // ssh-keygen -y prints the type, the blob and the comment stored in the private key, so three
    // fields are required.
    ASSERT_GE(pub.size(), 3u);

    auto key = parseKey(text.value(), "");
    ASSERT_TRUE(key.ok());
    auto info = describePublicKey(*key);
    EXPECT_EQ(pub[0], "ssh-ed25519");
    EXPECT_EQ(pub[0], info->type);
    EXPECT_EQ(pub[1], info->base64);
    EXPECT_EQ(pub[2], "ops----");  // the comment inside the private key, cleaned
    EXPECT_EQ(keygenFinger(p), info->finger);

    // ssh-keygen can also rewrite it (this decodes the whole private section, padding included).
    Ran c = run({"ssh-keygen", "-c", "-C", "renamed", "-P", "", "-f", p.string()});
    EXPECT_EQ(c.status, 0);
    // After ssh-keygen rewrites the comment, the public blob must be unchanged.
    EXPECT_EQ(fields(run({"ssh-keygen", "-y", "-f", p.string()}).out).at(1), info->base64);
}

TEST_F(KeysInterop, GeneratedKeySignsForSshKeygen) {
    auto text = generateEd25519("signer");
    ASSERT_TRUE(text.ok());
    fs::path key = dir_ / "id", data = dir_ / "data", allowed = dir_ / "allowed";
    {
        std::ofstream(key, std::ios::binary) << text.value();
        std::ofstream(data) << "signed by us\n";
    }
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    // Signing with namespace "file" writes data.sig beside the data. Verification must use the
    // same namespace.
    ASSERT_EQ(run({"ssh-keygen", "-Y", "sign", "-f", key.string(), "-n", "file", data.string()}).status, 0);
    auto pub = fields(run({"ssh-keygen", "-y", "-f", key.string()}).out);
    ASSERT_GE(pub.size(), 2u);
    // An allowed-signers line is a principal followed by the key type and blob. The principal me@x
    // is the one passed to -I below.
    std::ofstream(allowed) << "me@x " << pub[0] << " " << pub[1] << "\n";
    // The command goes through sh because verify reads the signed data from standard input. The
    // paths are quoted, and they come from the mkdtemp folder.
    Ran v = run({"sh", "-c",
                 "ssh-keygen -Y verify -f '" + allowed.string() + "' -I me@x -n file -s '" + data.string() +
                     ".sig' < '" + data.string() + "'"});
    EXPECT_EQ(v.status, 0) << v.out;
}

}  // namespace
}  // namespace qv
