// The GB18030 codec behind the "gbk" character set, shared by terminals and text files.
//
// Decoding follows fixed rules rather than whatever the platform's converter does with odd input:
// ASCII passes; 0x80 alone is U+20AC and 0xFF alone U+FFFD; a two-byte code with no character
// becomes U+FFFD (both bytes consumed); a four-byte code outside the assigned ranges gives U+FFFD
// for its first byte alone; any other malformed lead byte gives U+FFFD and decoding goes on at the
// next byte. The tables come from glibc's iconv once, at first use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Gb18030Decoded {
    std::string utf8;
    std::size_t consumed = 0;  // input bytes converted
    bool incomplete = false;   // stopped before a sequence cut off at the end of the input
};

// Converts `in` to UTF-8. With `more` set, a sequence cut off at the end of `in` is left
// unconsumed and reported (the caller keeps it for the next piece); without it, the lead byte of
// such a sequence becomes U+FFFD and decoding goes on at the next byte.
Gb18030Decoded gb18030Decode(std::string_view in, bool more);

// Converts UTF-8 text to GB18030; nullopt when the text cannot be converted (invalid UTF-8).
std::optional<std::string> gb18030Encode(std::string_view utf8);

}  // namespace qv
