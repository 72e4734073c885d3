// The checks of browser mode that decide who may talk to the core: which address it listens on,
// which Host and Origin headers are ours, and the access token. Kept free of networking code so
// that each rule reads on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv::serve {

struct BindAddr {
    std::string ip;  // numeric, as the socket layer takes it: "127.0.0.1", "::1"
    bool required;   // false: best effort (localhost's IPv6 side may be missing on a machine)
};

struct ListenSpec {
    std::string host;  // as written in URLs and Host headers: "127.0.0.1", "localhost", "[::1]"
    uint16_t port = 0;  // 0: the system picks a free port
    std::vector<BindAddr> binds;
};

// Parses QUORVEL_SERVE ("ADDRESS:PORT"). ADDRESS must be loopback: a dotted IPv4 address in
// 127.0.0.0/8, "localhost" (never looked up: it binds 127.0.0.1 and, when available, ::1), or an
// IPv6 loopback literal in brackets. The error is the reason shown after "启动失败: ".
Result<ListenSpec> parseListenSpec(std::string_view spec);

// QUORVEL_TOKEN's value when set (`envToken` non-null): at least 32 characters (code points).
// Otherwise a fresh token of 32 random bytes as 64 lower-case hex digits.
Result<std::string> chooseToken(const char* envToken);

// `host` is ListenSpec::host, `port` the port actually bound. A Host header is ours when it
// names the listening address or localhost with that port (the bare name also when the port is
// 80, which browsers leave out). Anything else is a request that reached us under a foreign
// name, the sign of a DNS-rebinding page.
bool hostAllowed(std::string_view hostHeader, std::string_view host, uint16_t port);

// The served origins: "http://" + one of the allowed Host values.
bool originAllowed(std::string_view origin, std::string_view host, uint16_t port);

// Compares a token given by a client with ours in time that does not depend on where they differ.
bool tokenMatches(std::string_view given, std::string_view token);

// The value of the first `name` parameter in the query of a request target, %XX-decoded.
// `found` tells a missing parameter from an empty one.
std::string queryParam(std::string_view target, std::string_view name, bool* found = nullptr);

// The token as it goes into the printed URL's fragment: bytes outside the URL-unreserved set
// %XX-encoded, so that any token stays one line and one URL. A hex token is unchanged.
std::string encodeForURL(std::string_view token);

// The Content-Security-Policy of the page, given the (already accepted) Host header it was
// requested under: scripts and styles from the page itself, the WebSocket back to that host.
std::string pagePolicy(std::string_view hostHeader);

}  // namespace qv::serve
