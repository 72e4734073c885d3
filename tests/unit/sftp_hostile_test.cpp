// The SFTP client against a scripted server that lies, stalls or floods: every case must end in
// an error (or a clean drop), never a crash, a hang or a huge allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sftp/client.h"
#include "support/sftp_fake_server.h"

namespace qv::sftp {
namespace {

using namespace std::chrono_literals;
using test::FakeRequest;
using test::FakeSftpServer;
using test::Pkt;

std::shared_ptr<Client> startOn(FakeSftpServer& s, Options o = {}) {
    auto c = Client::start(s.channel(), o);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : nullptr;
}

struct NullSink : Sink {
    std::string data;
    std::atomic<bool> stop{false};
    Result<void> write(const uint8_t* b, std::size_t n) override {
        data.append(reinterpret_cast<const char*>(b), n);
        return {};
    }
    std::optional<Error> interrupted() override {
        if (stop) return err("已取消");
        return std::nullopt;
    }
};

TEST(SftpHandshake, RefusesWhatIsNotVersionThree) {
    FakeSftpServer::Config cfg;
    cfg.version = 6;
    FakeSftpServer s(cfg, [](FakeSftpServer&, const FakeRequest&) {});
    auto c = Client::start(s.channel());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("6"), std::string::npos) << c.error();
}

TEST(SftpHandshake, ASilentServerTimesOut) {
    FakeSftpServer::Config cfg;
    cfg.answerInit = false;
    FakeSftpServer s(cfg, [](FakeSftpServer&, const FakeRequest&) {});
    Options o;
    o.versionTimeout = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    auto c = Client::start(s.channel(), o);
    ASSERT_FALSE(c);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(SftpHandshake, AServerThatNeverAnswersTheLimitsRequestTimesOut) {
    FakeSftpServer::Config cfg;
    cfg.extensions = {{"limits@openssh.com", "1"}};
    FakeSftpServer s(cfg, [](FakeSftpServer&, const FakeRequest&) {});
    Options o;
    o.versionTimeout = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    auto c = Client::start(s.channel(), o);
    ASSERT_FALSE(c);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(SftpHandshake, AnExtensionListWithALyingLengthIsAnError) {
    FakeSftpServer::Config cfg;
    cfg.answerInit = false;
    FakeSftpServer* sp = nullptr;
    FakeSftpServer s(cfg, [](FakeSftpServer&, const FakeRequest&) {});
    sp = &s;
    auto ch = s.channel();
    std::thread t([sp] {
        std::this_thread::sleep_for(50ms);
        // Extension name claims 1,000,000 bytes inside a 20-byte packet.
        sp->send(Pkt(2).u32(3).u32(1000000).raw("abc").wire());
    });
    auto c = Client::start(std::move(ch));
    t.join();
    EXPECT_FALSE(c);
}

// Packets that no honest server sends, each answering a STAT.
TEST(SftpHostileReplies, MalformedRepliesEndInErrors) {
    struct Case {
        const char* name;
        std::function<std::string(uint32_t id)> reply;
        bool channelSurvives;
    };
    const Case cases[] = {
        {"length far beyond the packet limit", [](uint32_t id) { return Pkt(105).u32(id).wire(0x7FFFFFF0); },
         false},
        {"length too short for an id", [](uint32_t) { return std::string("\0\0\0\x02\x69\x00", 6); }, false},
        {"reply to an id nobody asked for", [](uint32_t id) { return Pkt(101).u32(id + 1000).u32(0).wire(); },
         false},
        {"attributes cut short", [](uint32_t id) { return Pkt(105).u32(id).u32(0x4).wire(); }, true},
        {"wrong reply type", [](uint32_t id) { return Pkt(103).u32(id).str("data").wire(); }, true},
        {"status with a message longer than the packet", [](uint32_t id) {
             return Pkt(101).u32(id).u32(4).u32(999999).raw("x").wire();
         }, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<int> stats{0};
        FakeSftpServer s([&](FakeSftpServer& srv, const FakeRequest& r) {
            if (stats++ == 0) srv.send(tc.reply(r.id));
            else srv.attrs(r.id, 0100644, 1);
        });
        auto c = startOn(s);
        ASSERT_TRUE(c);
        auto r = c->stat("/x");
        EXPECT_FALSE(r);
        auto again = c->stat("/x");
        EXPECT_EQ(bool(again), tc.channelSurvives) << (again ? "" : again.error());
    }
}

TEST(SftpHostileReplies, StatusMessagesAreMadePrintable) {
    FakeSftpServer s([](FakeSftpServer& srv, const FakeRequest& r) {
        srv.status(r.id, 4, std::string("bad\x01\xff\xfe name\n") + std::string(5000, 'x'));
    });
    auto c = startOn(s);
    auto r = c->remove("/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("bad \xEF\xBF\xBD\xEF\xBF\xBD name ", 0), 0u) << r.error();
    EXPECT_LE(r.error().size(), 220u);
}

TEST(SftpHostileReaddir, NamesThatNoDirectoryHoldsAreDropped) {
    std::atomic<int> readdirs{0};
    FakeSftpServer s([&](FakeSftpServer& srv, const FakeRequest& r) {
        if (r.type == 11) return srv.handle(r.id, "H");
        if (r.type == 4) return srv.status(r.id, 0);
        if (r.type == 12 && readdirs++ == 0)
            return srv.names(r.id, {"ok", "/", "..", ".", "", "a/b", "../../etc", std::string("x\0y", 3),
                                    std::string(64 * 1024, 'n'), "also ok"});
        srv.status(r.id, 1);
    });
    auto c = startOn(s);
    auto ents = c->readDir("/d");
    ASSERT_TRUE(ents) << ents.error();
    ASSERT_EQ(ents->size(), 2u);
    EXPECT_EQ((*ents)[0].name, "ok");
    EXPECT_EQ((*ents)[1].name, "also ok");
}

TEST(SftpHostileReaddir, AbsurdCountsAndEmptyRepliesAreErrors) {
    for (uint32_t count : {0xFFFFFFFFu, 0u}) {
        SCOPED_TRACE(count);
        FakeSftpServer s([&](FakeSftpServer& srv, const FakeRequest& r) {
            if (r.type == 11) return srv.handle(r.id, "H");
            if (r.type == 12) return srv.send(Pkt(104).u32(r.id).u32(count).wire());
            srv.status(r.id, 0);
        });
        auto c = startOn(s);
        auto ents = c->readDir("/d");
        EXPECT_FALSE(ents);
    }
}

TEST(SftpHostileReaddir, AListingWithoutEndIsCutOff) {
    FakeSftpServer s([&](FakeSftpServer& srv, const FakeRequest& r) {
        if (r.type == 11) return srv.handle(r.id, "H");
        if (r.type != 12) return srv.status(r.id, 0);
        std::vector<std::string> ns;
        for (int i = 0; i < 100; ++i) ns.push_back("f" + std::to_string(r.id) + "_" + std::to_string(i));
        srv.names(r.id, ns);
    });
    Options o;
    o.maxDirEntries = 5000;
    auto c = startOn(s, o);
    auto ents = c->readDir("/d");
    ASSERT_FALSE(ents);
    EXPECT_NE(ents.error().find("5000"), std::string::npos) << ents.error();
}

TEST(SftpHostileData, ReadsThatLieAboutTheirLengthFailTheCopy) {
    for (const char* mode : {"longer than asked", "empty", "lying inner length"}) {
        SCOPED_TRACE(mode);
        std::string m = mode;
        FakeSftpServer s([&](FakeSftpServer& srv, const FakeRequest& r) {
            if (r.type != 5) return srv.status(r.id, 0);
            // READ args: handle string, u64 offset, u32 len
            const std::string& a = r.args;
            uint32_t len = uint32_t(uint8_t(a[a.size() - 4])) << 24 | uint32_t(uint8_t(a[a.size() - 3])) << 16 |
                           uint32_t(uint8_t(a[a.size() - 2])) << 8 | uint8_t(a[a.size() - 1]);
            if (m == "longer than asked") return srv.data(r.id, std::string(len + 1, 'x'));
            if (m == "empty") return srv.data(r.id, "");
            srv.send(Pkt(103).u32(r.id).u32(len + 100).raw(std::string(len, 'x')).wire());
        });
        auto c = startOn(s);
        NullSink sink;
        auto r = c->download(Handle{"H"}, sink, 100000);
        EXPECT_FALSE(r);
    }
}

TEST(SftpSilentServer, CloseWakesAWaitingRequest) {
    FakeSftpServer s([](FakeSftpServer&, const FakeRequest&) {});  // never answers
    auto c = startOn(s);
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        c->close();
    });
    auto r = c->stat("/x");
    closer.join();
    EXPECT_FALSE(r);
}

TEST(SftpSilentServer, AnInterruptedCopyStopsWaitingAndLateRepliesAreDropped) {
    std::mutex mu;
    std::vector<uint32_t> held;
    FakeSftpServer s([&](FakeSftpServer& srv, const FakeRequest& r) {
        if (r.type == 5) {  // hold every READ
            std::lock_guard lk(mu);
            held.push_back(r.id);
            return;
        }
        srv.attrs(r.id, 0100644, 1);
    });
    auto c = startOn(s);
    NullSink sink;
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        sink.stop = true;
    });
    auto r = c->download(Handle{"H"}, sink, 10 << 20);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "已取消");
    // The server wakes up and answers what it held: those replies are expected and dropped,
    // so the channel goes on working.
    std::vector<uint32_t> ids;
    {
        std::lock_guard lk(mu);
        ids = held;
    }
    EXPECT_EQ(ids.size(), 64u);
    for (uint32_t id : ids) s.status(id, 1);
    auto st = c->stat("/x");
    EXPECT_TRUE(st) << (st ? "" : st.error());
}

TEST(SftpPipelining, OutstandingReadsAreBoundedByCountAndBytes) {
    // With the server's large read length, the byte bound is the tighter one; with the default
    // 32 KiB requests, the count is.
    for (bool limits : {true, false}) {
        SCOPED_TRACE(limits);
        FakeSftpServer::Config cfg;
        if (limits) cfg.extensions = {{"limits@openssh.com", "1"}};
        std::atomic<int> reads{0};
        FakeSftpServer s(cfg, [&](FakeSftpServer& srv, const FakeRequest& r) {
            if (r.type == 200) return srv.send(Pkt(201).u32(r.id).u64(262144).u64(261120).u64(261120).u64(0).wire());
            if (r.type == 5) ++reads;  // held: never answered
        });
        auto c = startOn(s);
        NullSink sink;
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            sink.stop = true;
        });
        auto r = c->download(Handle{"H"}, sink, 100 << 20);
        stopper.join();
        EXPECT_FALSE(r);
        std::size_t want = limits ? c->maxInFlightBytes() / c->readChunk() : c->maxInFlight();
        EXPECT_EQ(std::size_t(reads.load()), want);
    }
}

TEST(SftpExtensions, PosixRenameIsNotSentToAServerWithoutIt) {
    FakeSftpServer s([](FakeSftpServer& srv, const FakeRequest& r) { srv.status(r.id, 0); });
    auto c = startOn(s);
    EXPECT_FALSE(c->posixRename("/a", "/b"));
    EXPECT_EQ(s.requests, 0);
    EXPECT_TRUE(c->rename("/a", "/b"));
    EXPECT_EQ(s.requests, 1);
}

TEST(SftpExtensions, AbsurdLimitsAreClamped) {
    FakeSftpServer::Config cfg;
    cfg.extensions = {{"limits@openssh.com", "1"}};
    FakeSftpServer s(cfg, [](FakeSftpServer& srv, const FakeRequest& r) {
        srv.send(Pkt(201).u32(r.id).u64(~0ull).u64(~0ull).u64(1).u64(0).wire());
    });
    auto c = startOn(s);
    EXPECT_EQ(c->readChunk(), kMaxChunk);
    EXPECT_EQ(c->writeChunk(), 64u);
}

}  // namespace
}  // namespace qv::sftp
