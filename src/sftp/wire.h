// SFTP version 3 packets (draft-ietf-secsh-filexfer-02): building requests and reading replies.
//
// Every length read from the wire is checked against what is left of the packet before anything
// is allocated, so a lying server gets an error, never an overread or a huge allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::sftp {

// Packet types.
enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_READLINK = 19,
    FXP_SYMLINK = 20,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

// Status codes.
enum : uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
    FX_OP_UNSUPPORTED = 8,
};

// Attribute flags.
enum : uint32_t {
    ATTR_SIZE = 0x1,
    ATTR_UIDGID = 0x2,
    ATTR_PERMISSIONS = 0x4,
    ATTR_ACMODTIME = 0x8,
    ATTR_EXTENDED = 0x80000000u,
};

// OPEN flags.
enum : uint32_t {
    OPEN_READ = 0x1,
    OPEN_WRITE = 0x2,
    OPEN_APPEND = 0x4,
    OPEN_CREAT = 0x8,
    OPEN_TRUNC = 0x10,
    OPEN_EXCL = 0x20,
};

// POSIX file type bits as SFTP v3 carries them in the permissions attribute.
enum : uint32_t {
    MODE_TYPE = 0170000,
    MODE_SOCK = 0140000,
    MODE_LINK = 0120000,
    MODE_REG = 0100000,
    MODE_BLK = 0060000,
    MODE_DIR = 0040000,
    MODE_CHR = 0020000,
    MODE_FIFO = 0010000,
};

// The largest packet either side sends, as OpenSSH's SFTP_MAX_MSG_LENGTH: it bounds what we
// allocate for one reply, and every sane server stays below it.
constexpr std::size_t kMaxPacket = 256 * 1024;
// The longest read or write we ask for leaves room for the packet's own header.
constexpr std::size_t kMaxChunk = kMaxPacket - 1024;
// Handles are opaque server strings; v3 says at most 256 bytes.
constexpr std::size_t kMaxHandle = 256;

struct Attrs {
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t uid = 0, gid = 0;
    uint32_t perm = 0;
    uint32_t atime = 0, mtime = 0;

    bool hasPerm() const { return (flags & ATTR_PERMISSIONS) != 0; }
    uint32_t type() const { return hasPerm() ? (perm & MODE_TYPE) : 0; }
    bool isDir() const { return type() == MODE_DIR; }
    bool isLink() const { return type() == MODE_LINK; }
    bool isRegular() const { return type() == MODE_REG; }
};

// Builds one packet: the 4-byte length is filled in by finish().
class PacketWriter {
public:
    explicit PacketWriter(uint8_t type, std::size_t reserve = 64);
    PacketWriter& u8(uint8_t v);
    PacketWriter& u32(uint32_t v);
    PacketWriter& u64(uint64_t v);
    PacketWriter& str(std::string_view s);
    PacketWriter& attrs(const Attrs& a);
    // Makes room for n raw bytes at the end and gives where they go.
    uint8_t* grow(std::size_t n);
    void shrink(std::size_t n);  // undoes the last n bytes of grow()
    // Overwrites 4 bytes at `at` (a length written as a placeholder).
    void patchU32(std::size_t at, uint32_t v);
    std::size_t size() const { return b_.size(); }
    std::vector<uint8_t> finish() &&;

private:
    std::vector<uint8_t> b_;
};

// Reads one received packet. Every getter returns false, and leaves the reader failed, when the
// packet holds too few bytes for the value.
class PacketReader {
public:
    PacketReader(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool u8(uint8_t& v);
    bool u32(uint32_t& v);
    bool u64(uint64_t& v);
    // A string of at most `max` bytes.
    bool str(std::string& s, std::size_t max = kMaxPacket);
    // A string's bytes in place, valid while the packet lives.
    bool view(const uint8_t*& p, std::size_t& n);
    bool attrs(Attrs& a);
    std::size_t left() const { return n_ - off_; }
    bool failed() const { return bad_; }

private:
    bool need(std::size_t k);
    const uint8_t* p_;
    std::size_t n_;
    std::size_t off_ = 0;
    bool bad_ = false;
};

}  // namespace qv::sftp
