// Secrets do not outlive their use in freed memory: from Unlock to Lock, no block the process frees
// holds the vault key, the master password, a host password or a private key.
//
// While a scan is on, every block is searched for the secrets at the last moment before it goes
// back to the allocator, after whatever wiping the program does (a block freed unwiped is exactly
// what a later allocation, a swap file or a core dump would show). Hits are kept in a fixed table
// (no allocation inside free) with their call stack, printed when the test fails. Sanitizer builds
// keep their own allocator, so there the test is skipped.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bridge.h"
#include "common/secure.h"
#include "keys/keys.h"
#include "support/temp_home.h"

namespace {

struct Pattern {
    const char* name;
    const unsigned char* bytes;
    std::size_t len;
};
struct Hit {
    int pattern;
    void* stack[24];
    int depth;
};

constexpr int kMaxPatterns = 8;
constexpr int kMaxHits = 64;
Pattern g_patterns[kMaxPatterns];
std::atomic<int> g_npatterns{0};
std::atomic<bool> g_scan{false};
Hit g_hits[kMaxHits];
std::atomic<int> g_nhits{0};
thread_local bool t_inHook = false;

void scanBlock(const void* p, std::size_t n) {
    if (!g_scan.load(std::memory_order_relaxed) || t_inHook) return;
    t_inHook = true;
    const auto* b = static_cast<const unsigned char*>(p);
    for (int i = 0; i < g_npatterns.load(); ++i) {
        const Pattern& pat = g_patterns[i];
        if (pat.len == 0 || n < pat.len) continue;
        if (memmem(b, n, pat.bytes, pat.len) == nullptr) continue;
        int k = g_nhits.fetch_add(1);
        if (k >= kMaxHits) break;
        g_hits[k].pattern = i;
        g_hits[k].depth = backtrace(g_hits[k].stack, 24);
    }
    t_inHook = false;
}

}  // namespace


namespace {

// A secret the test itself holds for the whole run (its own copies are not what is checked).
struct Secret {
    std::string name;
    std::string text;
};

void watch(const char* name, const void* p, std::size_t n) {
    int i = g_npatterns.load();
    ASSERT_LT(i, kMaxPatterns);
    auto* copy = new unsigned char[n];  // kept until the process ends
    std::memcpy(copy, p, n);
    g_patterns[i] = Pattern{name, copy, n};
    g_npatterns.store(i + 1);
}

std::string report() {
    std::string out;
    int n = std::min(g_nhits.load(), kMaxHits);
    for (int i = 0; i < n; ++i) {
        out += std::string("freed unwiped: ") + g_patterns[g_hits[i].pattern].name + "\n";
        std::fprintf(stderr, "--- %s freed unwiped, from:\n", g_patterns[g_hits[i].pattern].name);
        std::fflush(stderr);
        backtrace_symbols_fd(g_hits[i].stack, g_hits[i].depth, STDERR_FILENO);
    }
    return out;
}

class SecretsInMemory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qv::detail::freeIsWrapped()) GTEST_SKIP() << "a sanitizer owns free() in this build";
        qv::detail::setFreeObserver(&scanBlock);
        void* warm[4];
        (void)backtrace(warm, 4);  // loads the unwinder now, not inside free()
        g_nhits = 0;
        g_npatterns = 0;

        qv::App setup;
        ASSERT_TRUE(setup.InitVault(master).ok());
        watch("vault key", setup.key.data(), setup.key.size());
        setup.Lock();

        auto gen = qv::generateEd25519("secrets-test");
        ASSERT_TRUE(gen.ok()) << gen.error();
        privateKey = *gen;
        qv::wipe(*gen);
        watch("master password", master.data(), master.size());
        watch("host password", hostPassword.data(), hostPassword.size());
        // A line from the middle of the key's Base64 body: unique to this key.
        std::size_t mid = privateKey.find('\n', privateKey.size() / 2);
        ASSERT_NE(mid, std::string::npos);
        watch("private key", privateKey.data() + mid + 1, 40);
    }
    void TearDown() override {
        g_scan = false;
        qv::detail::setFreeObserver(nullptr);
        qv::wipe(master);
        qv::wipe(hostPassword);
        qv::wipe(privateKey);
    }

    qvtest::TempHome home;
    std::string master = "correct horse battery staple 马";
    std::string hostPassword = "host-password-Zq8#xK2!vL0p";
    std::string privateKey;
};

TEST_F(SecretsInMemory, DirectOperationsFreeNoSecretUnwiped) {
    qv::App app;
    qv::CredInput pw{"", "pw", "password", "", "", hostPassword};
    qv::CredInput key{"", "key", "key", privateKey, "", ""};

    g_scan = true;
    ASSERT_TRUE(app.Unlock(master).ok());
    auto c1 = app.SaveCred(pw);
    ASSERT_TRUE(c1.ok()) << c1.error();
    auto c2 = app.SaveCred(key);
    ASSERT_TRUE(c2.ok()) << c2.error();
    ASSERT_TRUE(app.ListCreds().ok());
    app.Lock();
    ASSERT_TRUE(app.Unlock(master).ok());  // reads the secrets back from the file
    app.Lock();
    g_scan = false;

    qv::wipe(pw.password);
    qv::wipe(key.privateKey);
    EXPECT_EQ(g_nhits.load(), 0) << report();
}

TEST_F(SecretsInMemory, BridgeCallsFreeNoSecretUnwiped) {
    qv::App app;
    // The page's messages as the transport hands them over.
    std::string unlock = qv::json{{"id", 1}, {"op", "Unlock"}, {"args", {master}}}.dump();
    std::string savePw =
        qv::json{{"id", 2}, {"op", "SaveCred"}, {"args", {{{"name", "pw"}, {"kind", "password"}, {"password", hostPassword}}}}}
            .dump();
    std::string saveKey =
        qv::json{{"id", 3}, {"op", "SaveCred"}, {"args", {{{"name", "key"}, {"kind", "key"}, {"privateKey", privateKey}}}}}
            .dump();

    std::vector<std::string> replies;
    g_scan = true;
    for (const std::string* text : {&unlock, &savePw, &saveKey}) {
        qv::ParsedMessage m = qv::parseMessage(*text);
        ASSERT_EQ(m.kind, qv::ParsedMessage::Kind::Call);
        auto r = qv::invoke(app, m.op, m.args);
        ASSERT_TRUE(r.ok()) << m.op << ": " << r.error();
    }
    app.Lock();
    g_scan = false;

    qv::wipe(unlock);
    qv::wipe(savePw);
    qv::wipe(saveKey);
    EXPECT_EQ(g_nhits.load(), 0) << report();
}

}  // namespace
