/*
 * Implements the UTF-8 helpers on one decoder, decodeAt, which gives a code point and its byte
 * length, or U+FFFD and length 1 for a malformed start. Trimming, counting, lower-casing and
 * validation each walk the text forward with it, stepping over an invalid byte one at a time.
 */
#include "common/text.h"

#include <cstdint>

namespace qv {

namespace {

std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte fixes the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte, or a byte of 0xF8 and above, gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    if (n == 1) {
        cp = c;
        return 1;
    }
    // Keeps only the lead byte's payload bits; for n=2 the mask 0x7F>>2 is 0x1F, which keeps five
    // bits.
    char32_t v = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values above U+10FFFF and surrogates. For example, C0 80 would
    // decode to 0, which is below the 0x80 minimum for two bytes.
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        cp = 0xFFFD;
        return 1;
    }
    cp = v;
    return n;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool spaceChar(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // The Latin-1 capitals U+00C0..U+00DE, except U+00D7, lie 32 below their small forms.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    // U+0400..U+040F lie 80 below their small forms U+0450..U+045F.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
    return c;
}

}  // namespace

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) { return decodeAt(s, i, cp); }
bool isUnicodeSpace(char32_t c) { return spaceChar(c); }

std::string trimSpace(std::string_view s) {
    std::size_t start = 0, end = s.size();
    while (start < end) {
        char32_t cp;
        std::size_t n = decodeAt(s, start, cp);
        if (!spaceChar(cp)) break;
        start += n;
    }
    // Walk forward to find the last non-space code point: UTF-8 cannot be decoded backwards safely
    // when it holds invalid bytes.
    std::size_t lastEnd = start;
    for (std::size_t i = start; i < end;) {
        char32_t cp;
        std::size_t n = decodeAt(s, i, cp);
        i += n;
        if (!spaceChar(cp)) lastEnd = i;
    }
    // When the rest is all space, lastEnd stays at start and the result is empty.
    return std::string(s.substr(start, lastEnd - start));
}

std::size_t codePoints(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        char32_t cp;
        i += decodeAt(s, i, cp);
    }
    return count;
}

std::string lowerText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decodeAt(s, i, cp);
        // A malformed byte is the only case that decodes as U+FFFD with length 1 at a byte of 0x80
        // or above. Copying that byte keeps the text's bytes as they were, instead of inserting
        // the three bytes of a replacement character.
        if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
            out += s[i];  // keep an invalid byte as it is
        } else {
            append(out, lower(cp));
        }
        i += n;
    }
    return out;
}

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decodeAt(s, i, cp);
        if (cp == 0xFFFD && n == 1) {
            // A literal U+FFFD is three bytes; a length of 1 means the byte was invalid.
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace qv
