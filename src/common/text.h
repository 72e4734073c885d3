// Small text routines on UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Decodes the code point at s[i] and gives its length in bytes; a byte that does not start a
// well-formed sequence gives U+FFFD and length 1.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// ASCII white space and the Unicode space characters (U+3000 and the like).
bool isUnicodeSpace(char32_t c);

// Removes white space (ASCII and the Unicode space characters, e.g. U+3000) from both ends.
std::string trimSpace(std::string_view s);

// Code points in UTF-8 text; a byte that does not form a valid sequence counts as one.
std::size_t codePoints(std::string_view s);

// Lower-case form for searching: ASCII, Latin-1, Greek, Cyrillic and full-width Latin letters.
std::string lowerText(std::string_view s);

// True when the whole text is well-formed UTF-8.
bool validUtf8(std::string_view s);

}  // namespace qv
