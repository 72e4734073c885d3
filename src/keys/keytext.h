// Internals of the keys area shared by its sources: the PEM block scanner, the SSH wire encoding
// and the OpenSSH container header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure.h"

namespace qv::keytext {

// True for the Unicode white space characters (ASCII blanks and controls 9..13, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

// Decodes the code point at s[i] and gives its length; an invalid byte is one code point U+FFFD.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// The first well-formed PEM block of a text (of type `type` when given): a "-----BEGIN TYPE-----"
// line, optional "Name: value" header lines, a Base64 body and the matching "-----END TYPE-----".
struct PemBlock {
    std::string type;           // e.g. "OPENSSH PRIVATE KEY", "RSA PRIVATE KEY"
    bool procEncrypted = false;  // a "Proc-Type: 4,ENCRYPTED" header (legacy PEM encryption)
    SecureBytes body;           // the decoded body
};
std::optional<PemBlock> findPemBlock(std::string_view text, std::string_view type = {});

// Takes "Proc-Type:" and "DEK-Info:" fields (name, blanks, one value) off the front of a one-line
// PEM body and gives them back as header lines ending in the blank line that ends PEM headers;
// empty when there are none.
std::string takeLegacyHeaders(std::string_view& inner);

// Reads SSH wire data (RFC 4251 §5) with every length checked against what is left.
class WireReader {
public:
    WireReader(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool u32(uint32_t& v);
    bool bytes(std::size_t len, std::string_view& out);
    bool string(std::string_view& out);
    std::size_t left() const { return n_ - off_; }

private:
    const uint8_t* p_;
    std::size_t n_, off_ = 0;
};

// Appends SSH wire data to a buffer that wipes every storage it leaves behind.
class WireWriter {
public:
    void u32(uint32_t v);
    void raw(const void* p, std::size_t n);
    void string(const void* p, std::size_t n) {
        u32(static_cast<uint32_t>(n));
        raw(p, n);
    }
    void string(std::string_view s) { string(s.data(), s.size()); }
    void u8(uint8_t v) { raw(&v, 1); }
    std::size_t size() const { return len_; }
    // The written bytes (the buffer is trimmed to them).
    SecureBytes take();

private:
    SecureBytes buf_;
    std::size_t len_ = 0;
};

inline constexpr std::string_view kOpensshMagic{"openssh-key-v1\0", 15};
inline constexpr std::string_view kOpensshPemType = "OPENSSH PRIVATE KEY";

// The clear header of an OpenSSH private key container.
struct OpensshHeader {
    std::string cipher, kdf;
    uint32_t rounds = 0;      // bcrypt rounds when kdf is "bcrypt"
    std::string clearKeyType;  // unencrypted containers: the key type named in the private section
};
std::optional<OpensshHeader> readOpensshHeader(const SecureBytes& body);

}  // namespace qv::keytext
