// Standard Base64 with padding (RFC 4648 §4), as the vault file and the page use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string base64Encode(const uint8_t* p, std::size_t n);
inline std::string base64Encode(std::string_view s) {
    return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string base64Encode(const std::vector<uint8_t>& v) { return base64Encode(v.data(), v.size()); }

// Strict: padding required, no blanks or line breaks; nullopt on any other input.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s);

// Unpadded, as in "SHA256:" fingerprints.
std::string base64EncodeRaw(const uint8_t* p, std::size_t n);

}  // namespace qv
