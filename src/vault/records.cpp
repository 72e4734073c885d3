/*
 * Converts the vault's records to and from JSON and makes the two other things the vault needs:
 * default settings and random record ids. Each record type has a writer that sets its keys one by
 * one and a reader that takes each key through readField. The VaultData pair builds on these.
 * Lists of shared records go through refList and readRefList, and decodeVaultData turns any JSON
 * exception raised while decoding into an error result. clone and normalize work on decoded data:
 * one gives the page and tasks their own copy, the other fills in missing settings.
 */
#include "vault/records.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace qv {

// A font-family list in CSS syntax, tried left to right. It is a raw string so the inner double
// quotes need no escaping.
const char* const kDefaultFontFamily =
    R"("Cascadia Mono", Consolas, "Microsoft YaHei Mono", "Microsoft YaHei", monospace)";

// fontSize is non-zero here, and normalize relies on that, since it treats a settings record with
// fontSize 0 as missing. lastLocalDir stays empty.
Settings Settings::defaults() {
    Settings s;
    s.autoLockMin = 15;
    s.fontSize = 14;
    s.fontFamily = kDefaultFontFamily;
    s.keepAliveSec = 30;
    s.copyOnSelect = true;
    s.rightPaste = true;
    s.scrollback = 10000;
    s.confirmClose = true;
    return s;
}

// For example, a file with no "settings" key, or with null, leaves every field at zero, so all
// defaults replace it. A record with fontSize 12 and keepAliveSec 0 is kept as it is, and
// keepAliveSec stays 0.
void VaultData::normalize() {
    // A stored settings record is taken whole or not at all.
    if (settings.fontSize == 0) settings = Settings::defaults();
}

// Each shared record gets a fresh object, so edits to the copy never reach the live lists. Copied
// Cred objects hold their own secrets, which their destructor wipes when the copy's last owner
// lets go.
VaultData VaultData::clone() const {
    VaultData d;
    for (const auto& h : hosts) d.hosts.push_back(std::make_shared<Host>(*h));
    for (const auto& c : creds) d.creds.push_back(std::make_shared<Cred>(*c));
    d.groups = groups;
    for (const auto& k : knownHosts) d.knownHosts.push_back(std::make_shared<KnownHost>(*k));
    d.logs = logs;
    d.logsNull = logsNull;
    d.settings = settings;
    return d;
}

void to_json(json& j, const Host& h) {
    j = json::object();
    j["id"] = h.id;
    j["name"] = h.name;
    j["group"] = h.group;
    j["addr"] = h.addr;
    j["port"] = h.port;
    j["user"] = h.user;
    j["credId"] = h.credId;
    j["encoding"] = h.encoding;
    j["note"] = h.note;
    j["created"] = h.created;
    j["lastUsed"] = h.lastUsed;
}

void from_json(const json& j, Host& h) {
    readField(j, "id", h.id);
    readField(j, "name", h.name);
    readField(j, "group", h.group);
    readField(j, "addr", h.addr);
    readField(j, "port", h.port);
    readField(j, "user", h.user);
    readField(j, "credId", h.credId);
    readField(j, "encoding", h.encoding);
    readField(j, "note", h.note);
    readField(j, "created", h.created);
    readField(j, "lastUsed", h.lastUsed);
}

// Secret and key fields are left out when empty. A password-only credential therefore has no
// "privateKey" key, and reading it back gives an empty string again.
void to_json(json& j, const Cred& c) {
    j = json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["kind"] = c.kind;
    if (!c.privateKey.empty()) j["privateKey"] = c.privateKey;
    if (!c.passphrase.empty()) j["passphrase"] = c.passphrase;
    if (!c.password.empty()) j["password"] = c.password;
    if (!c.publicKey.empty()) j["publicKey"] = c.publicKey;
    if (!c.keyType.empty()) j["keyType"] = c.keyType;
    if (!c.finger.empty()) j["finger"] = c.finger;
    j["created"] = c.created;
}

void from_json(const json& j, Cred& c) {
    readField(j, "id", c.id);
    readField(j, "name", c.name);
    readField(j, "kind", c.kind);
    readField(j, "privateKey", c.privateKey);
    readField(j, "passphrase", c.passphrase);
    readField(j, "password", c.password);
    readField(j, "publicKey", c.publicKey);
    readField(j, "keyType", c.keyType);
    readField(j, "finger", c.finger);
    readField(j, "created", c.created);
}

void to_json(json& j, const KnownHost& k) {
    j = json::object();
    j["hostPort"] = k.hostPort;
    j["keyType"] = k.keyType;
    j["finger"] = k.finger;
    j["keyB64"] = k.keyB64;
    j["added"] = k.added;
}

void from_json(const json& j, KnownHost& k) {
    readField(j, "hostPort", k.hostPort);
    readField(j, "keyType", k.keyType);
    readField(j, "finger", k.finger);
    readField(j, "keyB64", k.keyB64);
    readField(j, "added", k.added);
}

void to_json(json& j, const LogEntry& e) {
    j = json::object();
    j["time"] = e.time;
    j["host"] = e.host;
    j["addr"] = e.addr;
    j["action"] = e.action;
    j["detail"] = e.detail;
    j["ok"] = e.ok;
}

void from_json(const json& j, LogEntry& e) {
    readField(j, "time", e.time);
    readField(j, "host", e.host);
    readField(j, "addr", e.addr);
    readField(j, "action", e.action);
    readField(j, "detail", e.detail);
    readField(j, "ok", e.ok);
}

void to_json(json& j, const Settings& s) {
    j = json::object();
    j["autoLockMin"] = s.autoLockMin;
    j["fontSize"] = s.fontSize;
    j["fontFamily"] = s.fontFamily;
    j["keepAliveSec"] = s.keepAliveSec;
    j["copyOnSelect"] = s.copyOnSelect;
    j["rightPaste"] = s.rightPaste;
    j["scrollback"] = s.scrollback;
    j["lastLocalDir"] = s.lastLocalDir;
    j["confirmClose"] = s.confirmClose;
}

// get<Settings>() starts from a value-initialised Settings, so keys missing from a stored record
// come back as zero, not as defaults().
void from_json(const json& j, Settings& s) {
    readField(j, "autoLockMin", s.autoLockMin);
    readField(j, "fontSize", s.fontSize);
    readField(j, "fontFamily", s.fontFamily);
    readField(j, "keepAliveSec", s.keepAliveSec);
    readField(j, "copyOnSelect", s.copyOnSelect);
    readField(j, "rightPaste", s.rightPaste);
    readField(j, "scrollback", s.scrollback);
    readField(j, "lastLocalDir", s.lastLocalDir);
    readField(j, "confirmClose", s.confirmClose);
}

namespace {

// Writes each pointee through its own to_json. Every pointer in the list must be non-null.
template <class T>
json refList(const std::vector<std::shared_ptr<T>>& v) {
    json a = json::array();
    for (const auto& p : v) a.push_back(*p);
    return a;
}

// An absent or null key leaves `out` untouched. Elements are appended, so decoding into a
// non-empty list adds to it. A key that is not an array throws, and decodeVaultData reports the
// throw together with the key's name.
template <class T>
void readRefList(const json& j, const char* key, std::vector<std::shared_ptr<T>>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_array()) throw json::type_error::create(302, std::string("\"") + key + "\" is not a list", &j);
    for (const auto& e : *it) out.push_back(std::make_shared<T>(e.get<T>()));
}

}  // namespace

// logs is written as null only when it is empty and logsNull is still set. A freshly built
// VaultData writes null, while one loaded from "logs": [] writes [] back.
void to_json(json& j, const VaultData& d) {
    j = json::object();
    j["hosts"] = refList(d.hosts);
    j["creds"] = refList(d.creds);
    j["groups"] = d.groups;
    j["knownHosts"] = refList(d.knownHosts);
    if (d.logs.empty() && d.logsNull) {
        j["logs"] = nullptr;
    } else {
        j["logs"] = d.logs;
    }
    j["settings"] = d.settings;
}

// Any bad list or element throws and aborts the whole decode. A missing "settings" leaves zero
// values that normalize later replaces.
void from_json(const json& j, VaultData& d) {
    if (!j.is_object()) throw json::type_error::create(302, "the vault record is not an object", &j);
    readRefList(j, "hosts", d.hosts);
    readRefList(j, "creds", d.creds);
    if (auto it = j.find("groups"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw json::type_error::create(302, "\"groups\" is not a list", &j);
        for (const auto& g : *it) {
            if (!g.is_string()) throw json::type_error::create(302, "a group name is not text", &j);
            d.groups.push_back(g.get<std::string>());
        }
    }
    readRefList(j, "knownHosts", d.knownHosts);
    // Any array, even an empty one, clears logsNull, so [] stays [] on the next save and null or
    // absent stays null.
    if (auto it = j.find("logs"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw json::type_error::create(302, "\"logs\" is not a list", &j);
        d.logs = it->get<std::vector<LogEntry>>();
        d.logsNull = false;
    }
    if (auto it = j.find("settings"); it != j.end() && !it->is_null()) d.settings = it->get<Settings>();
}

// Only json exceptions become error texts, such as a wrong key type or an out-of-range number. Any
// other exception passes through.
Result<VaultData> decodeVaultData(const json& j) {
    try {
        return j.get<VaultData>();
    } catch (const json::exception& e) {
        return err(e.what());
    }
}

// Each byte becomes two hex digits, so 0x0a gives "0a". snprintf with size 3 also writes a NUL,
// the last one at out[16], hence the 17-byte buffer that the string leaves out. A failing random
// source throws instead of returning an error.
std::string newID() {
    unsigned char b[8];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
    char out[17];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    return std::string(out, 16);
}

}  // namespace qv
