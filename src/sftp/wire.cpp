/*
 * Encodes SFTP v3 packets into byte vectors and decodes received ones with bounds checks.
 * PacketWriter appends big-endian fields after a 4-byte length slot, and finish() fills that slot
 * last, so it must come after every append, shrink and patch. PacketReader walks a borrowed buffer
 * by offset. Every read passes through need(), and once need() fails the reader stays failed, so
 * every later getter returns false without reading.
 */
#include "sftp/wire.h"

#include <cstring>

namespace qv::sftp {

PacketWriter::PacketWriter(uint8_t type, std::size_t reserve) {
    // Four length bytes and the type byte come before the body, hence reserve + 5.
    b_.reserve(reserve + 5);
    b_.resize(4);
    b_.push_back(type);
}

PacketWriter& PacketWriter::u8(uint8_t v) {
    b_.push_back(v);
    return *this;
}

PacketWriter& PacketWriter::u32(uint32_t v) {
    uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    b_.insert(b_.end(), x, x + 4);
    return *this;
}

PacketWriter& PacketWriter::u64(uint64_t v) {
    // High word first, so 0x0000000100000002 is written as 00 00 00 01 00 00 00 02.
    u32(uint32_t(v >> 32));
    return u32(uint32_t(v));
}

PacketWriter& PacketWriter::str(std::string_view s) {
    u32(uint32_t(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
}

PacketWriter& PacketWriter::attrs(const Attrs& a) {
    u32(a.flags);
    // Fields follow in the fixed v3 order, each written only when its flag is set.
    if (a.flags & ATTR_SIZE) u64(a.size);
    if (a.flags & ATTR_UIDGID) u32(a.uid).u32(a.gid);
    if (a.flags & ATTR_PERMISSIONS) u32(a.perm);
    if (a.flags & ATTR_ACMODTIME) u32(a.atime).u32(a.mtime);
    return *this;
}

uint8_t* PacketWriter::grow(std::size_t n) {
    std::size_t at = b_.size();
    b_.resize(at + n);
    return b_.data() + at;
}

void PacketWriter::shrink(std::size_t n) { b_.resize(b_.size() - n); }

void PacketWriter::patchU32(std::size_t at, uint32_t v) {
    b_[at] = uint8_t(v >> 24);
    b_[at + 1] = uint8_t(v >> 16);
    b_[at + 2] = uint8_t(v >> 8);
    b_[at + 3] = uint8_t(v);
}

std::vector<uint8_t> PacketWriter::finish() && {
    // The length counts the type byte and the body but not the four length bytes, so a packet
    // holding only its type byte gets length 1.
    uint32_t len = uint32_t(b_.size() - 4);
    b_[0] = uint8_t(len >> 24);
    b_[1] = uint8_t(len >> 16);
    b_[2] = uint8_t(len >> 8);
    b_[3] = uint8_t(len);
    return std::move(b_);
}

bool PacketReader::need(std::size_t k) {
    // The check is written as n_ - off_ < k rather than off_ + k > n_, so a huge k cannot wrap
    // around and pass.
    if (bad_ || n_ - off_ < k) {
        bad_ = true;
        return false;
    }
    return true;
}

bool PacketReader::u8(uint8_t& v) {
    if (!need(1)) return false;
    v = p_[off_++];
    return true;
}

bool PacketReader::u32(uint32_t& v) {
    if (!need(4)) return false;
    const uint8_t* q = p_ + off_;
    v = uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | uint32_t(q[3]);
    off_ += 4;
    return true;
}

bool PacketReader::u64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
}

bool PacketReader::view(const uint8_t*& p, std::size_t& n) {
    uint32_t len = 0;
    // The declared length is checked against what remains before the pointer is formed, so a
    // length reaching past the end fails with nothing consumed.
    if (!u32(len) || !need(len)) return false;
    p = p_ + off_;
    n = len;
    off_ += len;
    return true;
}

bool PacketReader::str(std::string& s, std::size_t max) {
    const uint8_t* p = nullptr;
    std::size_t n = 0;
    if (!view(p, n)) return false;
    // An over-long string marks the whole reader failed, not just this call.
    if (n > max) {
        bad_ = true;
        return false;
    }
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool PacketReader::attrs(Attrs& a) {
    // The struct is reset first, so fields whose flags are absent read as zero.
    a = Attrs{};
    if (!u32(a.flags)) return false;
    if ((a.flags & ATTR_SIZE) && !u64(a.size)) return false;
    if ((a.flags & ATTR_UIDGID) && (!u32(a.uid) || !u32(a.gid))) return false;
    if ((a.flags & ATTR_PERMISSIONS) && !u32(a.perm)) return false;
    if ((a.flags & ATTR_ACMODTIME) && (!u32(a.atime) || !u32(a.mtime))) return false;
    if (a.flags & ATTR_EXTENDED) {
        // Extended attributes are skipped; each pair needs at least 8 bytes, so a lying count
        // runs out of packet long before it could cost anything.
        uint32_t count = 0;
        if (!u32(count)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = nullptr;
            std::size_t n = 0;
            if (!view(p, n) || !view(p, n)) return false;
        }
    }
    return true;
}

}  // namespace qv::sftp
