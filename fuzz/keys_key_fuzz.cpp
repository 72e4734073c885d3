// Private key intake as a pasted text takes it: repaired by normalizeKeyText, then parsed. Any
// text must give a key or a sentence; repairing twice changes nothing more; a parsed key has a
// public half that can be described.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/secure.h"
#include "keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string fixed = qv::normalizeKeyText(text);
    if (qv::normalizeKeyText(fixed) != fixed) __builtin_trap();
    if (fixed.empty() || fixed.back() != '\n') __builtin_trap();

    // No passphrase: a protected key is answered from its header without running its KDF, whose
    // cost a hostile file picks.
    auto key = qv::parseKey(fixed, "");
    if (key.ok()) {
        auto pub = qv::describePublicKey(*key);
        if (!pub.ok() || pub->type.empty() || pub->finger.rfind("SHA256:", 0) != 0) __builtin_trap();
    } else if (key.error().empty()) {
        __builtin_trap();
    }
    qv::wipe(fixed);
    return 0;
}
