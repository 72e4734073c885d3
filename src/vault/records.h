// The vault's records. JSON keys and their order are part of the file format and of what the page
// receives, so the writers below spell them out field by field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/secure.h"

namespace qv {

struct Host {
    std::string id, name, group, addr;
    int64_t port = 0;
    std::string user, credId, encoding, note;
    int64_t created = 0, lastUsed = 0;
};

struct Cred {
    std::string id, name, kind;
    std::string privateKey, passphrase, password;  // secrets: never leave the core
    std::string publicKey, keyType, finger;
    int64_t created = 0;

    // Credentials die with a Lock or a deletion; their secrets must not stay in freed memory.
    ~Cred() {
        wipe(privateKey);
        wipe(passphrase);
        wipe(password);
    }
};

struct KnownHost {
    std::string hostPort, keyType, finger, keyB64;
    int64_t added = 0;
};

struct LogEntry {
    int64_t time = 0;
    std::string host, addr, action, detail;
    bool ok = false;
};

struct Settings {
    int64_t autoLockMin = 0, fontSize = 0;
    std::string fontFamily;
    int64_t keepAliveSec = 0;
    bool copyOnSelect = false, rightPaste = false;
    int64_t scrollback = 0;
    std::string lastLocalDir;
    bool confirmClose = false;

    static Settings defaults();
};

extern const char* const kDefaultFontFamily;

// Records in the lists are held by reference and changed in place.
struct VaultData {
    std::vector<std::shared_ptr<Host>> hosts;
    std::vector<std::shared_ptr<Cred>> creds;
    std::vector<std::string> groups;
    std::vector<std::shared_ptr<KnownHost>> knownHosts;
    std::vector<LogEntry> logs;
    bool logsNull = true;  // "logs": null when empty, as written after the log is cleared
    Settings settings;

    // Fills what a load or a creation leaves absent (defaults for a settings record whose font
    // size is 0; lists are already empty, never null, in memory).
    void normalize();
    // A deep copy: the page and background tasks get copies, never the live records.
    VaultData clone() const;
};

void to_json(json& j, const Host& h);
void from_json(const json& j, Host& h);
void to_json(json& j, const Cred& c);
void from_json(const json& j, Cred& c);
void to_json(json& j, const KnownHost& k);
void from_json(const json& j, KnownHost& k);
void to_json(json& j, const LogEntry& e);
void from_json(const json& j, LogEntry& e);
void to_json(json& j, const Settings& s);
void from_json(const json& j, Settings& s);
void to_json(json& j, const VaultData& d);
void from_json(const json& j, VaultData& d);

// Strict decoders used for files: a key of the wrong type is an error (the text names the key),
// an absent key or null gives the zero value.
Result<VaultData> decodeVaultData(const json& j);

// 8 bytes from the system's secure random source as 16 lower-case hex digits.
std::string newID();

}  // namespace qv
