// The remote command that installs a public key into ~/.ssh/authorized_keys, once.
#pragma once

#include <optional>
#include <string>

namespace qv {

// Puts `s` between single quotes for a POSIX shell; each ' inside becomes '\''.
std::string shellQuote(const std::string& s);

// The install command for an OpenSSH public key line ("type base64 [comment]"); nothing when the
// line has fewer than two fields. The key is matched on its first two fields, so a copy with
// another comment counts as installed.
std::optional<std::string> installKeyCommand(const std::string& publicKeyLine);

}  // namespace qv
