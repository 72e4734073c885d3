// Records of terminal sessions exchanged with the page.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace qv {

struct ConnectOpts {
    std::string hostId;
    int64_t cols = 0, rows = 0;
    std::string password;  // one-time: serves this call only, never stored or logged
};

struct ConnectResult {
    std::string id, banner;
};

struct SessInfo {
    std::string id, hostId, name, addr, user;
};

void from_json(const json& j, ConnectOpts& o);
void to_json(json& j, const ConnectResult& r);
void to_json(json& j, const SessInfo& s);

}  // namespace qv
