// Small remote text files for the editor: read whole (up to 2 MiB), refused when binary, taken
// as UTF-8 when valid and as GB18030 otherwise; written back in the chosen character set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sftp/client.h"
#include "sftp/types.h"

namespace qv::sftp {

constexpr int64_t kMaxTextFile = 2 * 1024 * 1024;
// A zero byte among the first this many bytes marks a file as binary.
constexpr std::size_t kBinaryWindow = 8000;

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// The GB18030 codec, given by the caller (one codec for the whole program lives with the
// terminal code). decode never fails; encode gives nullopt for text it cannot represent.
struct GbCodec {
    std::function<std::string(std::string_view)> decode;
    std::function<std::optional<std::string>(std::string_view)> encode;
};

// Errors are the sentences the page shows.
Result<TextFile> readText(Client& c, const std::string& path, const GbCodec& gb);
Result<void> writeText(Client& c, const std::string& path, const std::string& content, const std::string& charset,
                       const GbCodec& gb);

}  // namespace qv::sftp
