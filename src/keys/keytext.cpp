#include "keys/keytext.h"

#include <cstring>

#include "common/base64.h"
#include "common/text.h"
#include "keys/keys.h"

namespace qv {

namespace keytext {

bool isSpace(char32_t c) { return isUnicodeSpace(c); }

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) { return qv::decodeUtf8(s, i, cp); }

namespace {

// Appends `s` without its white space (Base64 never holds any, so nothing of value is lost).
void appendStripped(std::string& out, std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decodeUtf8(s, i, cp);
        if (!isSpace(cp)) out.append(s.substr(i, n));
        i += n;
    }
}

std::string_view trimAsciiRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The line that starts at `pos` (without its line feed) and where the next one starts.
std::string_view lineAt(std::string_view text, std::size_t pos, std::size_t& next) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
        next = text.size();
        return text.substr(pos);
    }
    next = nl + 1;
    return text.substr(pos, nl - pos);
}

// Tries to read one PEM block whose "-----BEGIN " starts at `at` (a line start).
std::optional<PemBlock> blockAt(std::string_view text, std::size_t at) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    std::size_t pos;
    std::string_view line = trimAsciiRight(lineAt(text, at, pos));
    if (line.size() < kBegin.size() + 5 || line.substr(line.size() - 5) != "-----") return std::nullopt;
    PemBlock b;
    b.type = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - 5));

    // Optional "Name: value" header lines, as legacy encrypted PEM keys carry, then an optional
    // blank line.
    bool headers = false;
    for (;;) {
        std::size_t next;
        std::string_view l = trimAsciiRight(lineAt(text, pos, next));
        std::size_t colon = l.find(':');
        if (pos >= text.size() || colon == std::string_view::npos || l.rfind("-----", 0) == 0) break;
        headers = true;
        std::string_view name = l.substr(0, colon);
        std::string value = trimSpace(l.substr(colon + 1));
        if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) b.procEncrypted = true;
        pos = next;
    }
    if (headers && pos < text.size()) {
        std::size_t next;
        if (trimAsciiRight(lineAt(text, pos, next)).empty()) pos = next;
    }

    std::string end = "-----END " + b.type + "-----";
    std::size_t e;
    if (text.substr(pos).rfind(end, 0) == 0) {
        e = pos;
    } else {
        e = text.find("\n" + end, pos);
        if (e == std::string_view::npos) return std::nullopt;
    }
    std::string b64;
    b64.reserve(e - pos);
    appendStripped(b64, text.substr(pos, e - pos));
    auto der = base64Decode(b64);
    wipe(b64);
    if (!der) return std::nullopt;
    b.body = SecureBytes(der->data(), der->size());
    wipe(*der);
    return b;
}

}  // namespace

// Legacy encrypted PEM keys (what "ssh-keygen -m PEM" writes with a passphrase) carry two header
// fields before the Base64 body. Pasted on one line they would melt into the body and the key
// could never be opened, so they keep lines of their own, followed by the blank line PEM wants.
std::string takeLegacyHeaders(std::string_view& inner) {
    std::string out;
    for (;;) {
        std::size_t i = 0;
        while (i < inner.size() && (inner[i] == ' ' || inner[i] == '\t')) ++i;
        std::string_view rest = inner.substr(i);
        std::string_view name;
        for (std::string_view n : {"Proc-Type:", "DEK-Info:"})
            if (rest.substr(0, n.size()) == n) name = n;
        if (name.empty()) break;
        std::size_t v = name.size();
        while (v < rest.size() && (rest[v] == ' ' || rest[v] == '\t')) ++v;
        std::size_t end = v;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
        if (end == v) break;
        out.append(name).append(" ").append(rest.substr(v, end - v)).append("\n");
        inner = rest.substr(end);
    }
    if (!out.empty()) out += "\n";
    return out;
}

std::optional<PemBlock> findPemBlock(std::string_view text, std::string_view type) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        auto b = blockAt(text, at);
        if (b && (type.empty() || b->type == type)) return b;
    }
    return std::nullopt;
}

bool WireReader::u32(uint32_t& v) {
    if (left() < 4) return false;
    const uint8_t* q = p_ + off_;
    v = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | uint32_t{q[3]};
    off_ += 4;
    return true;
}

bool WireReader::bytes(std::size_t len, std::string_view& out) {
    if (len > left()) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_ + off_), len);
    off_ += len;
    return true;
}

bool WireReader::string(std::string_view& out) {
    uint32_t len;
    std::size_t save = off_;
    if (!u32(len) || !bytes(len, out)) {
        off_ = save;
        return false;
    }
    return true;
}

void WireWriter::u32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    raw(b, 4);
}

void WireWriter::raw(const void* p, std::size_t n) {
    if (n == 0) return;
    if (len_ + n > buf_.size()) buf_.resize(std::max<std::size_t>(2 * buf_.size(), len_ + n + 64));
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
}

SecureBytes WireWriter::take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
}

std::optional<OpensshHeader> readOpensshHeader(const SecureBytes& body) {
    WireReader r(body.data(), body.size());
    std::string_view magic, cipher, kdf, kdfopts;
    // The terminating NUL is not compared: libssh does not either, and this header must describe
    // every container libssh goes on to read.
    if (!r.bytes(kOpensshMagic.size(), magic) || magic.substr(0, 14) != kOpensshMagic.substr(0, 14))
        return std::nullopt;
    if (!r.string(cipher) || !r.string(kdf) || !r.string(kdfopts)) return std::nullopt;
    OpensshHeader h{std::string(cipher), std::string(kdf), 0, {}};
    if (h.kdf == "bcrypt") {
        WireReader o(reinterpret_cast<const uint8_t*>(kdfopts.data()), kdfopts.size());
        std::string_view salt;
        if (!o.string(salt) || !o.u32(h.rounds)) return std::nullopt;
    }
    uint32_t nkeys, check1, check2;
    std::string_view pub, priv, type;
    if (h.cipher == "none" && r.u32(nkeys) && r.string(pub) && r.string(priv)) {
        WireReader p(reinterpret_cast<const uint8_t*>(priv.data()), priv.size());
        if (p.u32(check1) && p.u32(check2) && p.string(type)) h.clearKeyType = std::string(type);
    }
    return h;
}

}  // namespace keytext

std::string normalizeKeyText(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            s += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            s += text[i];
        }
    }
    std::string t = trimSpace(s);
    wipe(s);

    // All line breaks lost (a paste turned them into blanks or dropped them): rebuild the armour
    // around the Base64 body so that the parsers see lines again.
    std::string out;
    if (t.size() >= 10 && t.rfind("-----BEGIN", 0) == 0 && t.find('\n') == std::string::npos) {
        std::size_t h = t.find("-----", 5);
        if (h != std::string::npos && h != 5) {
            std::string_view header = std::string_view(t).substr(0, h + 5);
            std::string_view rest = std::string_view(t).substr(h + 5);
            std::size_t e = rest.find("-----END");
            if (e != std::string_view::npos && e != 0) {
                std::string_view inner = rest.substr(0, e);
                std::string fields = keytext::takeLegacyHeaders(inner);
                std::string body;
                body.reserve(e);
                keytext::appendStripped(body, inner);
                std::string footer = trimSpace(rest.substr(e));
                out.reserve(header.size() + fields.size() + body.size() + body.size() / 64 + footer.size() + 4);
                out.append(header).append("\n").append(fields);
                // 70 characters, as OpenSSH writes; OpenSSL's reader of encrypted legacy PEM takes
                // at most 64, so a body under those header fields is cut as PEM cuts it.
                std::size_t width = fields.empty() ? 70 : 64;
                for (std::size_t i = 0; i < body.size(); i += width) out.append(body, i, width).append("\n");
                out.append(footer).append("\n");
                wipe(body);
                wipe(footer);
                wipe(t);
                return out;
            }
        }
    }
    out.reserve(t.size() + 1);
    out.append(t).append("\n");
    wipe(t);
    return out;
}

std::string sanitizeComment(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = keytext::decodeUtf8(text, i, cp);
        out += (cp >= 33 && cp <= 126) ? static_cast<char>(cp) : '-';
        i += n;
    }
    return out.empty() ? "quorvel" : out;
}

}  // namespace qv
