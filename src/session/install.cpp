#include "session/install.h"

#include <sstream>

namespace qv {

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

// The line is appended with printf rather than echo: dash's echo expands backslash escapes, which
// would alter a comment holding a backslash.
std::optional<std::string> installKeyCommand(const std::string& line) {
    std::istringstream in(line);
    std::string type, b64;
    if (!(in >> type >> b64)) return std::nullopt;
    const std::string match = type + " " + b64;
    return "umask 077; mkdir -p ~/.ssh && touch ~/.ssh/authorized_keys && chmod 700 ~/.ssh && chmod 600 "
           "~/.ssh/authorized_keys; if grep -qF " +
           shellQuote(match) + " ~/.ssh/authorized_keys; then echo EXISTS; else printf '%s\\n' " + shellQuote(line) +
           " >> ~/.ssh/authorized_keys && echo ADDED; fi";
}

}  // namespace qv
