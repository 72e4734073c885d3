// The connection owner against a real sshd: channels side by side on one connection, the wide
// receive window of subsystem channels, bounded queues, concurrent writers, and failures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ssh/connection.h"
#include "support/sshd.h"

using namespace std::chrono_literals;

namespace {

// One sshd serves the whole suite: it is started once in SetUpTestSuite and deleted in
// TearDownTestSuite, so the tests share it and only the killed-server test starts its own.
qvtest::Sshd* gSshd = nullptr;

// The fixture's private key as a libssh key (freed with the holder).
struct Key {
    // If the import fails, k stays null; dial() reports that with a nonfatal EXPECT, so the dial
    // still runs and also fails.
    explicit Key(const std::string& path) { ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &k); }
    ~Key() { ssh_key_free(k); }
    ssh_key k = nullptr;
};

class ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gSshd = new qvtest::Sshd();
        ASSERT_TRUE(gSshd->start()) << gSshd->lastError();
    }
    static void TearDownTestSuite() {
        delete gSshd;
        gSshd = nullptr;
    }

    // Dials the suite server with its key; the host-key callback accepts whatever key is offered
    // and keeps it in `offered` for checks. On failure it returns null after a nonfatal
    // expectation, so callers ASSERT on the pointer.
    std::shared_ptr<qv::ssh::Connection> dial() {
        Key key(gSshd->keyPath);
        EXPECT_NE(key.k, nullptr);
        qv::ssh::DialSpec spec;
        spec.host = "127.0.0.1";
        spec.port = gSshd->port();
        spec.user = gSshd->user;
        spec.key = key.k;
        spec.checkHostKey = [this](const qv::ssh::HostKey& k) -> qv::Result<void> {
            offered = k;
            return {};
        };
        auto c = qv::ssh::Connection::dial(spec);
        EXPECT_TRUE(c.ok()) << c.error();
        return c.ok() ? c.value() : nullptr;
    }

    // Runs `cmd` on a new channel and returns it once the command started.
    std::shared_ptr<qv::ssh::Channel> exec(qv::ssh::Connection& c, const std::string& cmd,
                                           qv::ssh::Inflow inflow = qv::ssh::Inflow::Bounded,
                                           std::size_t cap = 256 * 1024) {
        auto ch = c.openSession(inflow, cap);
        EXPECT_TRUE(ch.ok()) << ch.error();
        if (!ch.ok()) return nullptr;
        auto r = (*ch)->requestExec(cmd);
        EXPECT_TRUE(r.ok()) << r.error();
        return ch.value();
    }

    // Keeps reading until read fails or returns zero bytes, and returns what arrived by then; an
    // error looks the same as a clean end of output.
    static std::string readAll(qv::ssh::Channel& ch) {
        std::string out;
        uint8_t buf[65536];
        for (;;) {
            auto n = ch.read(buf, sizeof buf);
            if (!n || *n == 0) return out;
            out.append(reinterpret_cast<char*>(buf), *n);
        }
    }

    // Waits until the queue has not grown for a second and returns its size.
    static std::size_t settledQueue(qv::ssh::Channel& ch) {
        // Samples the queue every 100 ms and stops after 10 equal, non-empty readings in a row
        // (one second) or after 300 samples (30 s); an empty queue resets the count, so it never
        // settles at zero.
        std::size_t last = 0;
        int still = 0;
        for (int i = 0; i < 300 && still < 10; ++i) {
            std::this_thread::sleep_for(100ms);
            std::size_t q = ch.queued();
            still = q == last && q > 0 ? still + 1 : 0;
            last = q;
        }
        return last;
    }

    qv::ssh::HostKey offered;
};

TEST_F(ConnectionTest, ReportsTheServersKeyAndIdentification) {
    auto c = dial();
    ASSERT_TRUE(c);
    EXPECT_EQ(offered.type, "ssh-ed25519");
    EXPECT_EQ(offered.finger.rfind("SHA256:", 0), 0u);
    // The "SHA256:" prefix plus 43 characters, the unpadded base64 of a 32-byte digest.
    EXPECT_EQ(offered.finger.size(), 7u + 43u);
    EXPECT_EQ(c->serverIdent().rfind("SSH-2.0-OpenSSH_", 0), 0u) << c->serverIdent();
    // The identification is expected without its line ending.
    EXPECT_EQ(c->serverIdent().find('\r'), std::string::npos);
    c->close();
}

TEST_F(ConnectionTest, ExitStatusesStderrAndEndOfOutput) {
    auto c = dial();
    ASSERT_TRUE(c);
    auto ok = exec(*c, "printf hello; printf oops >&2");
    EXPECT_EQ(readAll(*ok), "hello") << "the error stream is discarded by default";
    auto end = ok->waitEnd();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);

    auto merged = c->openSession(qv::ssh::Inflow::Bounded, 1 << 16, /*withStderr=*/true);
    ASSERT_TRUE(merged.ok());
    // The sleep puts stdout ahead of stderr, so the merged stream reads "outerr" in a fixed order.
    ASSERT_TRUE((*merged)->requestExec("printf out; sleep 0.2; printf err >&2; exit 7").ok());
    EXPECT_EQ(readAll(**merged), "outerr");
    auto bad = (*merged)->waitEnd();
    EXPECT_TRUE(bad.exited);
    EXPECT_EQ(bad.status, 7);
    c->close();
}

TEST_F(ConnectionTest, SubsystemChannelsKeepAWideWindowAndBoundedOnesDoNot) {
    auto c = dial();
    ASSERT_TRUE(c);
    // Nobody reads: the server sends as far as the window lets it.
    auto wide = exec(*c, "head -c 33554432 /dev/zero", qv::ssh::Inflow::Wide);
    auto bounded = exec(*c, "head -c 33554432 /dev/zero", qv::ssh::Inflow::Bounded, 256 * 1024);
    ASSERT_TRUE(wide && bounded);
    std::size_t w = settledQueue(*wide);
    std::size_t b = settledQueue(*bounded);
    // The wide channel must buffer between 8 and 20 MiB, while the bounded one stays within its
    // 256 KiB cap.
    EXPECT_GE(w, std::size_t{8} << 20) << "at least 8 MiB in flight for pipelined replies";
    EXPECT_LE(w, std::size_t{20} << 20) << "the window bounds the queue";
    EXPECT_LE(b, std::size_t{256} << 10);
    // Reading on lets the rest through, in full.
    uint8_t buf[65536];
    std::size_t total = 0;
    // Draining to end-of-stream must give all 32 MiB, so nothing was lost while the queue sat
    // full.
    for (;;) {
        auto n = wide->read(buf, sizeof buf);
        ASSERT_TRUE(n.ok()) << n.error();
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, std::size_t{33554432});
    bounded->close();
    c->close();
}

TEST_F(ConnectionTest, ConcurrentWritersEachGoOutInOnePiece) {
    auto c = dial();
    ASSERT_TRUE(c);
    auto echo = c->openSession(qv::ssh::Inflow::Wide);
    ASSERT_TRUE(echo.ok());
    ASSERT_TRUE((*echo)->requestExec("cat").ok());
    // Wraps the channel as a stream that several threads write while the main thread reads.
    auto stream = qv::ssh::byteChannel(echo.value());

    // Expected echo: 4 × 500 × 300 = 600000 bytes.
    constexpr int kWriters = 4, kRecords = 500, kLen = 300;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRecords; ++i) {
                // A record is 300 copies of 'A'+w with a "w:i;" tag at its start; for example,
                // writer 2's record 17 starts "2:17;" and ends in 'C'.
                std::string rec(kLen, static_cast<char>('A' + w));
                std::string tag = std::to_string(w) + ":" + std::to_string(i) + ";";
                rec.replace(0, tag.size(), tag);
                ASSERT_TRUE(stream->write(reinterpret_cast<const uint8_t*>(rec.data()), rec.size()).ok());
            }
        });
    }
    std::string got;
    uint8_t buf[65536];
    // Reading runs alongside the writers, so cat's output never backs up and blocks them.
    while (got.size() < std::size_t{kWriters} * kRecords * kLen) {
        auto n = stream->read(buf, sizeof buf);
        ASSERT_TRUE(n.ok() && *n > 0);
        got.append(reinterpret_cast<char*>(buf), *n);
    }
    for (auto& t : writers) t.join();
    std::map<int, int> next;
    // Parsing by fixed 300-byte slices works because the writer index is one digit and stoi stops
    // at ';'. If a record were split, the slices would shift and the tag or last-byte checks would
    // fail.
    for (std::size_t off = 0; off < got.size(); off += kLen) {
        std::string rec = got.substr(off, kLen);
        int w = rec[0] - '0';
        int i = std::stoi(rec.substr(2));
        EXPECT_EQ(i, next[w]++) << "records of one writer stay in order";
        EXPECT_EQ(rec.back(), static_cast<char>('A' + w)) << "a record is never interleaved";
    }
    stream->close();
    // After close, read must fail, not report end-of-stream.
    auto r = stream->read(buf, sizeof buf);
    EXPECT_FALSE(r.ok()) << "closed";
    c->close();
}

TEST_F(ConnectionTest, ClosingTheConnectionWakesEveryoneBlockedOnIt) {
    auto c = dial();
    ASSERT_TRUE(c);
    // The command writes nothing, so both threads stay blocked until the connection closes.
    auto quiet = exec(*c, "sleep 30");
    std::atomic<bool> readerWoke{false};
    std::thread reader([&] {
        uint8_t b[16];
        auto n = quiet->read(b, sizeof b);
        // Either an error or end-of-stream counts as woken.
        readerWoke = !n.ok() || *n == 0;
    });
    std::thread waiter([&] { EXPECT_TRUE(quiet->waitEnd().error.has_value()); });
    // The pause lets both threads reach their blocking calls before close, so the test checks
    // wake-up and not only calls made after closing.
    std::this_thread::sleep_for(200ms);
    c->close();
    reader.join();
    waiter.join();
    EXPECT_TRUE(readerWoke);
    // After close, opening sessions, probing and writing must all fail.
    EXPECT_FALSE(c->openSession().ok());
    EXPECT_FALSE(c->probe().ok());
    EXPECT_FALSE(quiet->write(reinterpret_cast<const uint8_t*>("x"), 1).ok());
}

TEST_F(ConnectionTest, AServerKilledUnderneathEndsChannelsWithTheConnectionsError) {
    // A separate server, so that halting it leaves the shared one running; this spec sets no
    // host-key callback.
    qvtest::Sshd own;
    ASSERT_TRUE(own.start()) << own.lastError();
    Key key(own.keyPath);
    qv::ssh::DialSpec spec;
    spec.host = "127.0.0.1";
    spec.port = own.port();
    spec.user = own.user;
    spec.key = key.k;
    auto c = qv::ssh::Connection::dial(spec);
    ASSERT_TRUE(c.ok()) << c.error();
    auto ch = exec(**c, "sleep 30");
    // The server dies under a live channel; waitEnd must carry the connection's error, and no exit
    // status.
    own.halt();
    auto end = ch->waitEnd();
    ASSERT_TRUE(end.error.has_value());
    EXPECT_FALSE(end.exited);
    EXPECT_FALSE((*c)->alive());
    (*c)->close();
}

}  // namespace
