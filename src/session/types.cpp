/*
 * Converts session records to and from JSON: connect results and session listings become objects
 * with exactly the keys shown, and connect options are read field by field through readField.
 */
#include "session/types.h"

namespace qv {

void to_json(json& j, const ConnectResult& r) {
    j = json::object();
    j["id"] = r.id;
    j["banner"] = r.banner;
}

void to_json(json& j, const SessInfo& s) {
    j = json::object();
    j["id"] = s.id;
    j["hostId"] = s.hostId;
    j["name"] = s.name;
    j["addr"] = s.addr;
    j["user"] = s.user;
}

}  // namespace qv

namespace qv {

void from_json(const json& j, ConnectOpts& o) {
    readField(j, "hostId", o.hostId);
    readField(j, "cols", o.cols);
    readField(j, "rows", o.rows);
    readField(j, "password", o.password);
}

}  // namespace qv
