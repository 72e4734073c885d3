/*
 * Decides which listen address, Host and Origin headers and access token browser mode accepts,
 * using only string work, inet_pton for address literals and OpenSSL for random bytes and the
 * constant-time comparison. parseListenSpec and chooseToken run at start-up; their host, port and
 * token are what hostAllowed, originAllowed, tokenMatches and pagePolicy later compare each
 * request against. queryParam reads the token back out of an upgrade target, and encodeForURL
 * writes it into the printed URL, so the two must stay inverse for every byte.
 */
#include "shell/serve/serve_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/secure.h"

namespace qv::serve {

namespace {

const char* const kBadSpec = "QUORVEL_SERVE 的值应为 地址:端口，例如 127.0.0.1:0";

// Only A-Z are lowered; every other byte, including UTF-8 bytes above 0x7F, passes through
// unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII-only on purpose: the process locale must not change which host names match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts once;
// malformed UTF-8 is counted the same way without any check.
std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// -1 for any non-hex character, which queryParam takes to mean "not an escape".
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The Host values under which we are reachable; origins are these with "http://" in front.
std::vector<std::string> allowedHosts(std::string_view host, uint16_t port) {
    std::string p = ":" + std::to_string(port);
    std::vector<std::string> v{std::string(host) + p, "localhost" + p};
    if (port == 80) {
        v.emplace_back(host);
        v.emplace_back("localhost");
    }
    return v;
}

}  // namespace

Result<ListenSpec> parseListenSpec(std::string_view spec) {
    // rfind keeps the colons inside "[::1]:0" with the address; a colon at position 0 means the
    // address is empty.
    auto colon = spec.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return err(kBadSpec);
    std::string_view addr = spec.substr(0, colon), portText = spec.substr(colon + 1);

    unsigned long port = 0;
    // Five digits at most keeps the running value at or below 99999, so it cannot overflow, and
    // the range check then rejects values such as 70000; an empty port, a sign or any non-digit
    // fails.
    bool portOk = !portText.empty() && portText.size() <= 5;
    for (char c : portText) {
        if (c < '0' || c > '9') portOk = false;
        else port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (!portOk || port > 65535)
        return err("QUORVEL_SERVE 的端口 " + std::string(portText) + " 无效，应为 0 到 65535 之间的整数");

    ListenSpec out;
    out.port = static_cast<uint16_t>(port);
    std::string a(addr);
    // Any IPv6 loopback literal is accepted, but the host and the bind are both normalized, so
    // "[0:0:0:0:0:0:0:1]:0" is printed and matched as "[::1]".
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') {
        in6_addr v6{};
        std::string inner = a.substr(1, a.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
            out.host = "[::1]";
            out.binds.push_back({"::1", true});
            return out;
        }
    } else if (iequals(a, "localhost")) {
        // Not resolved through the system: a hosts file that maps localhost elsewhere must not
        // move the listener off loopback.
        out.host = "localhost";
        out.binds.push_back({"127.0.0.1", true});
        out.binds.push_back({"::1", false});
        return out;
    } else {
        in_addr v4{};
        // inet_pton takes only the strict dotted form (no "127.1", no octal, no leading zeros),
        // so the text we print is the text the browser will send back as Host.
        if (inet_pton(AF_INET, a.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
            out.host = a;
            out.binds.push_back({a, true});
            return out;
        }
    }
    // Also reached by a bracketed address that is not IPv6 loopback and by any name other than
    // localhost.
    return err("QUORVEL_SERVE 的地址 " + a + " 不是本机回环地址，只能使用 127.0.0.0/8 中的地址、localhost 或 [::1]");
}

Result<std::string> chooseToken(const char* envToken) {
    if (envToken) {
        std::string t(envToken);
        // The minimum is in code points, not bytes, so 32 non-ASCII characters pass even though
        // they take more bytes.
        if (codePoints(t) < 32) {
            wipe(t);
            return err("QUORVEL_TOKEN 太短，至少需要 32 个字符");
        }
        return t;
    }
    unsigned char raw[32];
    // Any result other than 1 is a failure, and no other random source is tried.
    if (RAND_bytes(raw, sizeof raw) != 1) return err("系统随机数生成失败，无法生成访问令牌");
    static const char digits[] = "0123456789abcdef";
    std::string t;
    t.reserve(64);
    for (unsigned char b : raw) {
        // High nibble first: byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
        t.push_back(digits[b >> 4]);
        t.push_back(digits[b & 15]);
    }
    wipe(raw, sizeof raw);
    return t;
}

bool hostAllowed(std::string_view hostHeader, std::string_view host, uint16_t port) {
    for (const auto& h : allowedHosts(host, port)) {
        if (iequals(hostHeader, h)) return true;
    }
    return false;
}

bool originAllowed(std::string_view origin, std::string_view host, uint16_t port) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) return false;
    return hostAllowed(origin.substr(scheme.size()), host, port);
}

bool tokenMatches(std::string_view given, std::string_view token) {
    // Only the length can be learnt from timing, and every generated token has the same one.
    if (given.size() != token.size() || token.empty()) return false;
    return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string queryParam(std::string_view target, std::string_view name, bool* found) {
    if (found) *found = false;
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        // With no '&' left, query becomes empty and the loop ends after this part.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = part.find('=');
        // A part without '=' has the whole part as its name; a match then yields an empty value
        // with found set.
        if (part.substr(0, eq) != name) continue;
        std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            int hi, lo;
            // A '%' not followed by two hex digits is copied as is, so "%zz" stays text while
            // "%41" becomes "A"; '+' is not turned into a space.
            if (raw[i] == '%' && i + 2 < raw.size() && (hi = hexValue(raw[i + 1])) >= 0 &&
                (lo = hexValue(raw[i + 2])) >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                out.push_back(raw[i]);
            }
        }
        // Only the first parameter with this name counts; later ones are never looked at.
        if (found) *found = true;
        return out;
    }
    // Also the result when the target has no '?'; found stays false in both cases.
    return {};
}

std::string encodeForURL(std::string_view token) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : token) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The URL-unreserved characters pass; any other byte becomes %XX in upper-case hex (a
        // space gives "%20"), which queryParam decodes back.
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// The Host header goes verbatim into connect-src, so the page's WebSocket may connect only to the
// host and port it was loaded under.
std::string pagePolicy(std::string_view hostHeader) {
    // xterm.js adds <style> elements for its themes and measurements, hence inline styles.
    return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "font-src 'self' data:; connect-src 'self' ws://" +
           std::string(hostHeader) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace qv::serve
