/*
 * Decodes GB18030 bytes to UTF-8 with its own rules, and encodes UTF-8 to GB18030 through iconv.
 * Before the first decode, call_once fills two tables by asking iconv to convert each candidate
 * code on its own: every two-byte code, and the first kFourBmpCount four-byte codes. gb18030Decode
 * then walks its input one byte at a time. It looks codes up in those tables, computes
 * supplementary-plane code points by arithmetic, and writes each result with putUtf8.
 * gb18030Encode opens a new converter on each call and doubles its output buffer until iconv stops
 * reporting E2BIG.
 */
#include "session/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Appends cp as one to four UTF-8 bytes, the count chosen by its size. For example, 0x20AC is
// below 0x10000, so it becomes the three bytes E2 82 AC.
void putUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One code point from a UTF-8 string that iconv produced (always well-formed).
uint32_t firstCodePoint(const char* p, std::size_t n) {
    // Goes through unsigned char so that bytes of 0x80 and above are not sign-extended when
    // widened.
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    if (n == 0) return kReplacement;
    uint32_t c = b(0);
    if (c < 0x80) return c;
    // Only the lead byte and the length are checked; continuation bytes are just masked. This
    // holds because the text comes from iconv. A lead byte that announces more bytes than n gives
    // U+FFFD.
    if ((c & 0xE0) == 0xC0 && n >= 2) return ((c & 0x1F) << 6) | (b(1) & 0x3F);
    if ((c & 0xF0) == 0xE0 && n >= 3) return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if ((c & 0xF8) == 0xF0 && n >= 4)
        return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return kReplacement;
}

// Two-byte codes (lead 0x81..0xFE, trail 0x40..0x7E or 0x80..0xFE) and the four-byte codes of the
// Basic Multilingual Plane (0x81308130..0x8439FE39), looked up once through iconv. 0 = no
// character. Supplementary-plane four-byte codes are a linear range and need no table.
struct Tables {
    // 126 lead rows of 191 trail slots each. Lead 0x81 with trail 0x40 is index 0, and lead 0xFE
    // with trail 0xFE is 125*191+190 = 24065, the last slot. The slot for trail 0x7F is never
    // filled and stays 0.
    std::vector<uint32_t> two;   // index (lead-0x81)*191 + (trail-0x40)
    std::vector<uint16_t> four;  // linear index of the four-byte code
};

// Size of the four-byte table. The build loop skips any index at or above this, and fourByte
// answers 0 for such an index.
constexpr std::size_t kFourBmpCount = 39420;  // 0x81308130 .. 0x8439FE39

// Mixed-radix position with digits of 10, 126 and 10. For example, 81 30 81 30 gives 0, 81 30 81
// 31 gives 1, 81 30 82 30 gives 10, and 81 31 81 30 gives 1260. The bytes must lie in their
// ranges; a byte below its base wraps the unsigned arithmetic to a huge index.
std::size_t fourIndex(unsigned b1, unsigned b2, unsigned b3, unsigned b4) {
    return (((b1 - 0x81) * 10 + (b2 - 0x30)) * 126 + (b3 - 0x81)) * 10 + (b4 - 0x30);
}

// Converts one complete code and returns its code point, or 0 when iconv rejects it or leaves
// input unconverted (for example, a bare prefix).
uint32_t viaIconv(iconv_t cd, const char* in, std::size_t n) {
    // Resets the converter's shift state so that a failed earlier conversion cannot affect this
    // one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char outBuf[16];
    char* ip = const_cast<char*>(in);
    char* op = outBuf;
    std::size_t il = n, ol = sizeof outBuf;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return 0;
    std::size_t produced = sizeof outBuf - ol;
    // U+FFFD itself has a code (84 31 A4 37): only iconv's refusal means "no character".
    return produced == 0 ? 0 : firstCodePoint(outBuf, produced);
}

// Function-local statics plus call_once: concurrent first callers wait until the build ends, and
// later calls only return the reference. If iconv_open fails, both tables stay all zero, so every
// table-based code decodes to U+FFFD. Supplementary four-byte codes still decode, because fourByte
// computes them.
const Tables& tables() {
    static Tables t;
    static std::once_flag once;
    std::call_once(once, [] {
        t.two.assign(126 * 191, 0);
        t.four.assign(kFourBmpCount, 0);
        iconv_t cd = iconv_open("UTF-8", "GB18030");
        if (cd == reinterpret_cast<iconv_t>(-1)) return;  // no codec: everything decodes to U+FFFD
        for (unsigned l = 0x81; l <= 0xFE; ++l) {
            for (unsigned tr = 0x40; tr <= 0xFE; ++tr) {
                if (tr == 0x7F) continue;
                char s[2] = {static_cast<char>(l), static_cast<char>(tr)};
                t.two[(l - 0x81) * 191 + (tr - 0x40)] = viaIconv(cd, s, 2);
            }
        }
        // Tries all 4*10*126*10 = 50400 combinations. Only those whose index falls inside the
        // table are converted.
        for (unsigned b1 = 0x81; b1 <= 0x84; ++b1)
            for (unsigned b2 = 0x30; b2 <= 0x39; ++b2)
                for (unsigned b3 = 0x81; b3 <= 0xFE; ++b3)
                    for (unsigned b4 = 0x30; b4 <= 0x39; ++b4) {
                        std::size_t i = fourIndex(b1, b2, b3, b4);
                        if (i >= kFourBmpCount) continue;
                        char s[4] = {static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3),
                                     static_cast<char>(b4)};
                        uint32_t cp = viaIconv(cd, s, 4);
                        // The table holds 16-bit values, so a result above 0xFFFF is stored as 0,
                        // meaning no character.
                        t.four[i] = cp <= 0xFFFF ? static_cast<uint16_t>(cp) : 0;
                    }
        iconv_close(cd);
    });
    return t;
}

// The character of a complete four-byte code, or 0 when it has none.
uint32_t fourByte(unsigned b1, unsigned b2, unsigned b3, unsigned b4) {
    // Leads 0x81..0x84 use the table. Callers have already checked every byte against its range.
    if (b1 <= 0x84) {
        std::size_t i = fourIndex(b1, b2, b3, b4);
        return i < kFourBmpCount ? tables().four[i] : 0;
    }
    if (b1 >= 0x90 && b1 <= 0xE3) {
        // Linear from 0x10000. For example, 90 30 81 30 gives 0x10000 and 90 30 81 31 gives
        // 0x10001.
        uint32_t cp = 0x10000 + static_cast<uint32_t>((((b1 - 0x90) * 10 + (b2 - 0x30)) * 126 + (b3 - 0x81)) * 10 +
                                                      (b4 - 0x30));
        return cp <= 0x10FFFF ? cp : 0;
    }
    // Leads 0x85..0x8F and 0xE4..0xFE have no four-byte characters.
    return 0;
}

}  // namespace

Gb18030Decoded gb18030Decode(std::string_view in, bool more) {
    const Tables& t = tables();
    Gb18030Decoded r;
    r.utf8.reserve(in.size() * 2 + 16);
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in[i])); };
    std::size_t i = 0;
    while (i < n) {
        unsigned b = at(i);
        if (b < 0x80) {
            r.utf8.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b == 0x80) {
            putUtf8(r.utf8, 0x20AC);
            ++i;
            continue;
        }
        if (b == 0xFF) {
            putUtf8(r.utf8, kReplacement);
            ++i;
            continue;
        }
        // Lead byte 0x81..0xFE.
        if (i + 1 >= n) {
            if (more) {
                r.incomplete = true;
                break;
            }
            putUtf8(r.utf8, kReplacement);
            ++i;
            continue;
        }
        unsigned b2 = at(i + 1);
        if ((b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE)) {
            // An unassigned two-byte code still consumes both bytes, unlike the four-byte case
            // below.
            uint32_t cp = t.two[(b - 0x81) * 191 + (b2 - 0x40)];
            putUtf8(r.utf8, cp != 0 ? cp : kReplacement);
            i += 2;
            continue;
        }
        if (b2 >= 0x30 && b2 <= 0x39) {
            // Four-byte form: lead, digit, 0x81..0xFE, digit. Cut off after a valid prefix: wait
            // for more; a prefix that cannot become a code: the lead alone is bad.
            bool cut = false, bad = false;
            if (i + 2 >= n) {
                cut = true;
            } else {
                unsigned b3 = at(i + 2);
                if (b3 < 0x81 || b3 > 0xFE) bad = true;
                else if (i + 3 >= n) cut = true;
                else if (at(i + 3) < 0x30 || at(i + 3) > 0x39) bad = true;
            }
            // A cut-off sequence with `more` unset falls through to the U+FFFD below and advances
            // a single byte.
            if (cut && more) {
                r.incomplete = true;
                break;
            }
            if (!cut && !bad) {
                uint32_t cp = fourByte(b, b2, at(i + 2), at(i + 3));
                if (cp != 0) {
                    putUtf8(r.utf8, cp);
                    i += 4;
                    continue;
                }
            }
            // A complete but unassigned code, or a bad prefix, replaces only the lead byte. The
            // following bytes are read again as the start of new codes.
            putUtf8(r.utf8, kReplacement);
            ++i;
            continue;
        }
        // The second byte is neither a trail byte nor a digit (for example 0x7F or a space). The
        // lead becomes U+FFFD, and the second byte is decoded on the next pass.
        putUtf8(r.utf8, kReplacement);
        ++i;
    }
    // This equals n unless decoding stopped early; then it indexes the lead byte of the cut-off
    // sequence, which the caller keeps.
    r.consumed = i;
    return r;
}

std::optional<std::string> gb18030Encode(std::string_view utf8) {
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Starting size is only a guess; E2BIG grows it.
    std::string out(utf8.size() * 2 + 16, '\0');
    char* ip = const_cast<char*>(utf8.data());
    std::size_t il = utf8.size();
    std::size_t done = 0;
    bool ok = true;
    // iconv advances ip and il itself, so after a resize the loop resumes where the previous call
    // stopped. Empty input skips the loop and returns an empty string.
    while (il > 0) {
        char* op = out.data() + done;
        std::size_t ol = out.size() - done;
        std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
        // Recomputed from op before any resize, because resizing may move the buffer and leave op
        // dangling.
        done = static_cast<std::size_t>(op - out.data());
        if (rc != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        ok = false;  // EILSEQ / EINVAL: not valid UTF-8
        break;
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    // Cuts the unused tail of the buffer.
    out.resize(done);
    return out;
}

}  // namespace qv
