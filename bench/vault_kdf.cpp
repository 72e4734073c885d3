// Cost of one vault key derivation (Argon2id, t 3, m 64 MiB, p 4) against the reference
// `argon2` command-line tool with the same parameters, measured in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vault/vaultfile.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    qv::VaultFile h;
    h.salt.assign(16, 0x5a);
    const std::string pw = "benchmark master password";

    // Warm up both, so page faults of the first 64 MiB touch count for neither.
    (void)qv::deriveKey(pw, h);
    const std::string cmd = "printf '%s' '" + pw + "' | argon2 ZZZZZZZZZZZZZZZZ -id -t 3 -m 16 -p 4 -l 32 -r >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "the argon2 tool is missing (Debian package argon2)\n");
        return 1;
    }

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        auto k = qv::deriveKey(pw, h);
        if (!k) return 1;
    }
    double ours = seconds(std::chrono::steady_clock::now() - t0) / runs;

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    double ref = seconds(std::chrono::steady_clock::now() - t0) / runs;

    std::printf("vault key derivation: quorvel %.3f s, argon2 tool %.3f s, ratio %.2f (%d runs each)\n", ours, ref,
                ours / ref, runs);
    return 0;
}
