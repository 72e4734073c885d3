/*
 * Converts the records the page exchanges with the core to and from JSON. The to_json overloads
 * write each field under a fixed key in field order. from_json fills a CredInput through
 * readField, so an absent or null key leaves that field empty and a value of the wrong type
 * throws.
 */
#include "app/types.h"

namespace qv {

void to_json(json& j, const StatusInfo& s) {
    // Starting from a fresh object drops anything j already held, so only these keys go out.
    j = json::object();
    j["exists"] = s.exists;
    j["unlocked"] = s.unlocked;
    j["path"] = s.path;
    j["version"] = s.version;
}

void to_json(json& j, const CredView& v) {
    j = json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["kind"] = v.kind;
    j["publicKey"] = v.publicKey;
    j["keyType"] = v.keyType;
    j["finger"] = v.finger;
    j["hasPass"] = v.hasPass;
    j["created"] = v.created;
    j["usedBy"] = v.usedBy;
}

}  // namespace qv

namespace qv {

void from_json(const json& j, CredInput& c) {
    readField(j, "id", c.id);
    readField(j, "name", c.name);
    readField(j, "kind", c.kind);
    readField(j, "privateKey", c.privateKey);
    readField(j, "passphrase", c.passphrase);
    readField(j, "password", c.password);
}

}  // namespace qv
