// The GB18030 decoder as a terminal uses it: output arrives in pieces cut anywhere, and a
// sequence cut off at the end of a piece is held back for the next one. However the stream is
// cut, the text must come out as decoding it whole would give, and only a cut sequence (at most
// three bytes) may be held back. The first byte of the input picks the cut points.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session/charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned step = 1 + data[0] % 7;
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    const qv::Gb18030Decoded whole = qv::gb18030Decode(in, false);
    if (whole.consumed != in.size() || whole.incomplete) __builtin_trap();

    std::string out, pend;
    for (std::size_t at = 0; at < in.size(); at += step) {
        std::string piece = pend + std::string(in.substr(at, step));
        pend.clear();
        qv::Gb18030Decoded d = qv::gb18030Decode(piece, true);
        if (d.consumed > piece.size()) __builtin_trap();
        if (d.incomplete) pend.assign(piece, d.consumed, std::string::npos);
        else if (d.consumed != piece.size()) __builtin_trap();
        if (pend.size() > 3) __builtin_trap();
        out += d.utf8;
    }
    out += qv::gb18030Decode(pend, false).utf8;
    if (out != whole.utf8) __builtin_trap();

    // What was decoded is valid text: it encodes, and decodes back to itself. (Text holding
    // U+FFFD is left out: the decoder reads that character's own code, 84 31 A4 37, as invalid.)
    auto enc = qv::gb18030Encode(whole.utf8);
    if (!enc) __builtin_trap();
    if (whole.utf8.find("\xEF\xBF\xBD") == std::string::npos && qv::gb18030Decode(*enc, false).utf8 != whole.utf8)
        __builtin_trap();
    return 0;
}
