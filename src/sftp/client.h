// An SFTP version 3 client over any byte channel (an SSH "sftp" subsystem channel in the program,
// the pipes of a local sftp-server in tests).
//
// Any number of threads may call any request at once. Each request gets an id from a
// per-client counter and waits for the reply with that id; one reader thread per client reads
// every reply and hands it to the thread that waits for it. Whole-file copies keep up to
// Options::maxInFlight requests outstanding.
//
// Failure model: a failed request (a status from the server) fails that request only. A reply
// the client cannot make sense of at all (an id nobody asked for, a length beyond the packet, a
// packet over kMaxPacket) means the channel can no longer be trusted: it is closed, every waiting
// request fails with the reason, and so does every later one. Nothing from the server can crash
// the process or make it allocate more than kMaxPacket for one reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/bytechannel.h"
#include "common/result.h"
#include "sftp/wire.h"

namespace qv::sftp {

// Error texts that other code recognises. The spec'd classification looks for "not exist" and
// "permission denied" in an error's text.
extern const char* const kErrNoSuchFile;       // "file does not exist"
extern const char* const kErrPermission;       // "permission denied"

struct DirEntry {
    std::string name;
    Attrs attrs;
};

// An open remote file or directory: the server's opaque handle string.
struct Handle {
    std::string h;
};

// Where an upload's bytes come from. read() gives up to n bytes, 0 at the end.
class Source {
public:
    virtual ~Source() = default;
    virtual Result<std::size_t> read(uint8_t* buf, std::size_t n) = 0;
    // Polled while the copy waits for the server: an error stops the copy with that error
    // (a cancelled transfer must not wait for a server that has gone silent).
    virtual std::optional<Error> interrupted() { return std::nullopt; }
};

// Where a download's bytes go, in file order.
class Sink {
public:
    virtual ~Sink() = default;
    virtual Result<void> write(const uint8_t* buf, std::size_t n) = 0;
    virtual std::optional<Error> interrupted() { return std::nullopt; }
};

struct Options {
    // Outstanding READ or WRITE requests per file copy (OpenSSH's sftp uses 64 too).
    std::size_t maxInFlight = 64;
    // And at most this many bytes asked for or sent but not yet answered. It keeps a download
    // inside the SSH channel's receive window (16 MiB): the session's channel reliably widens
    // the window again only while less than a quarter of it is outstanding, and a copy that
    // uses the whole window stalls there for seconds. 4 MiB in flight still allows 100 MiB/s at
    // a 40 ms round trip, twice what OpenSSH's 2 MiB window allows.
    std::size_t maxInFlightBytes = 4u << 20;
    // Read and write sizes when the server does not offer limits@openssh.com (OpenSSH's default).
    std::size_t defaultChunk = 32 * 1024;
    // How long start() waits for the server's VERSION. The session's lock is held while a
    // channel opens, so a silent server must not keep it for ever.
    std::chrono::milliseconds versionTimeout{15000};
    // A listing larger than this is refused: a server that lists without end must not exhaust
    // memory. Half a million entries is far beyond any directory a person browses.
    std::size_t maxDirEntries = 500000;
};

class Client {
public:
    // Takes the channel, exchanges versions (v3) and asks for the server's limits when it
    // offers them. The channel is closed when this fails.
    static Result<std::shared_ptr<Client>> start(std::unique_ptr<ByteChannel> ch, Options o = {});
    ~Client();  // closes and waits for the reader thread
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Closes the channel; every waiting and later request fails. Idempotent, any thread.
    void close();

    bool hasExtension(const std::string& name) const;
    std::size_t readChunk() const { return readLen_; }
    std::size_t writeChunk() const { return writeLen_; }
    std::size_t maxInFlight() const { return opt_.maxInFlight; }
    std::size_t maxInFlightBytes() const { return opt_.maxInFlightBytes; }

    Result<std::string> realpath(const std::string& path);
    Result<Attrs> stat(const std::string& path);   // follows links
    Result<Attrs> lstat(const std::string& path);  // does not
    Result<Attrs> fstat(const Handle& h);
    Result<std::string> readlink(const std::string& path);
    // OPENDIR, READDIR to the end, CLOSE. "." and ".." are left out, and so are names no
    // directory can hold (empty, with "/" or NUL, longer than 4 KiB): a server that lists such
    // a name is lying, and joining it to a path could point outside the directory.
    Result<std::vector<DirEntry>> readDir(const std::string& path);
    Result<void> mkdir(const std::string& path);
    Result<void> rmdir(const std::string& path);
    Result<void> remove(const std::string& path);
    Result<void> rename(const std::string& from, const std::string& to);
    // posix-rename@openssh.com; fails without asking when the server does not offer it.
    Result<void> posixRename(const std::string& from, const std::string& to);
    // SETSTAT with the permissions attribute alone.
    Result<void> setPerm(const std::string& path, uint32_t perm);

    Result<Handle> open(const std::string& path, uint32_t flags);
    Result<void> closeHandle(const Handle& h);
    // Sends CLOSE without waiting for its answer (a download has nothing to learn from it).
    void closeHandleNoWait(const Handle& h);

    // Reads the whole file from offset 0 into `sink`, keeping up to maxInFlight READs in
    // flight. `sizeHint` (the size a STAT gave) shapes the requests; the copy ends at the
    // server's EOF whatever the hint said. Gives the number of bytes copied. The first error
    // (the sink's unchanged, or the server's) ends the copy.
    Result<uint64_t> download(const Handle& h, Sink& sink, uint64_t sizeHint);
    // Writes all of `src` from offset 0 with up to maxInFlight WRITEs in flight, then closes
    // the handle (its CLOSE follows the last WRITE without a round trip of its own). The
    // handle is closed in every case. Gives the copy's error, else the close's.
    Result<uint64_t> uploadThenClose(const Handle& h, Source& src);

private:
    struct Slot {
        std::condition_variable cv;
        bool done = false;
        std::vector<uint8_t> reply;  // type, id, payload
        std::string err;             // set when the channel failed instead
    };
    struct Pending {
        uint32_t id = 0;
        std::shared_ptr<Slot> slot;
    };
    struct Reply {
        std::vector<uint8_t> body;
        uint8_t type() const { return body[0]; }
        PacketReader payload() const { return PacketReader(body.data() + 5, body.size() - 5); }
    };

    Client(std::unique_ptr<ByteChannel> ch, Options o);
    void readerLoop();
    Result<std::vector<uint8_t>> readPacket();
    void deliver(std::vector<uint8_t> body);
    void fail(const std::string& why);

    // A fresh id with its waiting slot, entered in the table before the request is sent so
    // that its reply can never arrive first.
    Result<Pending> begin();
    Result<void> post(Pending& p, const std::vector<uint8_t>& pkt);
    // Waits for the reply; `stop`, polled, ends the wait early with its error (the request
    // is then abandoned: its reply, when it comes, is dropped).
    template <class Poll>
    Result<Reply> wait(Pending& p, Poll&& stop);
    Result<Reply> wait(Pending& p);
    void abandon(Pending& p);
    // One request, one reply: the packet is built by `fill` after the id.
    template <class Fill>
    Result<Reply> call(uint8_t type, Fill&& fill);

    Result<void> simple(uint8_t type, const std::string& path);
    Result<Attrs> statLike(uint8_t type, const std::string& path);
    Result<std::string> oneName(uint8_t type, const std::string& path);
    Result<void> askLimits();

    Options opt_;
    std::unique_ptr<ByteChannel> ch_;
    std::size_t readLen_, writeLen_;

    mutable std::mutex mu_;
    std::condition_variable versionCv_;
    bool versionSeen_ = false;
    uint32_t version_ = 0;
    std::map<std::string, std::string> exts_;
    std::unordered_map<uint32_t, std::shared_ptr<Slot>> table_;
    // Requests whose waiter went away (cancelled copies, CLOSE without a wait): their replies
    // are expected and dropped. At most maxInFlight per abandoned copy.
    std::set<uint32_t> abandoned_;
    uint32_t nextId_ = 1;
    std::optional<std::string> broken_;

    // Reader-thread state: a buffer over the channel.
    std::vector<uint8_t> rbuf_;
    std::size_t rpos_ = 0, rend_ = 0;
    std::thread reader_;
};

// Closes the client's channel (the session's close() calls this).
inline void closeClient(Client& c) { c.close(); }

}  // namespace qv::sftp
