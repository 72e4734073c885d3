/*
 * Encodes bytes as standard padded Base64 or unpadded Base64, and decodes padded Base64 strictly.
 * Encoding packs each three bytes into 24 bits and emits four 6-bit indices into the alphabet.
 * Decoding maps characters back through value() and rejects any character outside the alphabet or
 * any misplaced padding.
 */
#include "common/base64.h"

namespace qv {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(const uint8_t* p, std::size_t n) {
    std::string out;
    // Rounds up to whole groups of four, so 4 input bytes reserve 8 characters.
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte yields two characters plus "=="; two leftover bytes yield three characters
    // plus "=".
    if (n - i == 1) {
        uint32_t v = uint32_t{p[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64EncodeRaw(const uint8_t* p, std::size_t n) {
    std::string s = base64Encode(p, n);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view s) {
    // Padding is required, so a valid input's length is a multiple of four; "QQ" alone is refused.
    if (s.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        int a = value(s[i]), b = value(s[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        bool last = i + 4 == s.size();
        if (last && s[i + 2] == '=') {
            // The low 4 bits of b carry no data here and must be zero, so each byte has one
            // accepted spelling: "QQ==" decodes to 0x41, while "QR==" is refused.
            if (s[i + 3] != '=' || (b & 15) != 0) return std::nullopt;
            out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
            break;
        }
        int c = value(s[i + 2]);
        // An '=' outside the final group maps to -1 and fails here.
        if (c < 0) return std::nullopt;
        if (last && s[i + 3] == '=') {
            // After two bytes, the low 2 bits of c are unused and must be zero, for the same
            // reason.
            if ((c & 3) != 0) return std::nullopt;
            out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
            out.push_back(static_cast<uint8_t>(((b & 15) << 4) | (c >> 2)));
            break;
        }
        int d = value(s[i + 3]);
        if (d < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
        out.push_back(static_cast<uint8_t>(((b & 15) << 4) | (c >> 2)));
        out.push_back(static_cast<uint8_t>(((c & 3) << 6) | d));
    }
    return out;
}

}  // namespace qv
