// Reaching and logging into a saved host: the address string, the authentication plan, the dial
// with its deadlines, the host key check, and the sentences the user sees for each failure.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/secure.h"
#include "keys/keys.h"
#include "ssh/connection.h"
#include "vault/records.h"

namespace qv {

class App;

// "host:port", an IPv6 literal in brackets: "[2001:db8::5]:2222". Brackets around the stored
// address are ignored.
std::string hostPort(const Host& h);

// How to log in, taken from the host's credential or the one-time password.
struct AuthPlan {
    std::optional<SecureBytes> password;  // password, then keyboard-interactive with it
    SshKey key;                           // public key
    std::string label;                    // "密码:NAME", "密钥:NAME" or "临时密码"
};

// Reads the vault under App::mu. Errors: locked vault, a deleted credential, the key's parse
// sentence, or exactly "NEED_PASSWORD" when there is neither credential nor one-time password.
Result<AuthPlan> buildAuth(App& app, const Host& h, const std::string& password);

struct DialOutcome {
    std::shared_ptr<ssh::Connection> conn;  // set on success; the caller closes it
    std::string label;                      // also on dial errors; empty when buildAuth failed
    std::string banner;                     // pre-login banner, up to about 8192 bytes
    std::optional<std::string> error;       // the text for the page (host key texts unchanged)
};

// Time limits of a dial; tests shorten them.
struct DialLimits {
    std::chrono::milliseconds connect{12000};
    std::chrono::milliseconds handshake{20000};
};
extern DialLimits gDialLimits;

DialOutcome dialHost(App& app, const Host& h, const std::string& password);

// The user's sentence for a dial or handshake failure, keyed on the fixed phrases of ssh/.
std::string friendlyDialErr(const std::string& error, const std::string& addr);

// The host key decision inside a handshake error: from "HOSTKEY_" to the end, or nothing.
std::optional<std::string> extractHostKeyErr(const std::string& error);

// The host key check bound to `addr`: accepts a key whose wire encoding equals the trusted one,
// otherwise parks the offer in App::pendKeys and refuses with "HOSTKEY_NEW|..." or
// "HOSTKEY_CHANGED|...".
std::function<Result<void>(const ssh::HostKey&)> hostKeyCallback(App& app, const std::string& addr);

}  // namespace qv
