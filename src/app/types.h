// Records the page exchanges with the core that are not stored in the vault.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace qv {

struct StatusInfo {
    bool exists = false, unlocked = false;
    std::string path, version;
};

// What the page sees of a credential: never a secret.
struct CredView {
    std::string id, name, kind, publicKey, keyType, finger;
    bool hasPass = false;
    int64_t created = 0, usedBy = 0;
};

// What the page sends to save a credential.
struct CredInput {
    std::string id, name, kind, privateKey, passphrase, password;
};

void to_json(json& j, const StatusInfo& s);
void to_json(json& j, const CredView& v);
void from_json(const json& j, CredInput& c);

}  // namespace qv
