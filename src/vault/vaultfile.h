// The vault file: a compact JSON header carrying the Argon2id parameters, a nonce and the
// AES-256-GCM sealed JSON of the vault's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secure.h"
#include "vault/records.h"

namespace qv {

struct VaultFile {
    int64_t v = 1;
    std::string kdf = "argon2id";
    std::vector<uint8_t> salt;
    uint32_t t = 3;
    uint32_t m = 65536;
    uint8_t p = 4;
    std::vector<uint8_t> nonce;
    std::vector<uint8_t> ct;
};

std::string dataDir();
std::string vaultPath();
bool vaultExists();

struct NewKey {
    SecureBytes key;
    VaultFile hdr;
};
// A fresh salt, the default parameters, and the key derived from `password` with them.
Result<NewKey> newVaultKey(const std::string& password);

// Derives the 32-byte key; the header's parameters are checked against sane bounds first.
Result<SecureBytes> deriveKey(const std::string& password, const VaultFile& hdr);

struct Loaded {
    VaultData data;
    SecureBytes key;
};
// Reads and opens the vault file. `hdrOut` is filled whenever the header could be decoded.
Result<Loaded> loadVault(const std::string& password, VaultFile* hdrOut = nullptr);

// Opens an already-read header with a key (used by the master-password check and by tests).
Result<VaultData> openVault(const VaultFile& hdr, const SecureBytes& key);

// Seals and writes the vault: temporary file (flushed), backup of the old file, rename, folder
// flushed. `hdr`'s nonce and ciphertext are replaced.
Result<void> saveVault(const VaultData& d, const SecureBytes& key, VaultFile& hdr);

// The header as read from the file; then its parameters checked against sane bounds (done before
// any key is derived, so a hostile header cannot make us allocate gigabytes or spin for minutes).
Result<VaultFile> decodeHeader(std::string_view text);
Result<void> checkHeader(const VaultFile& hdr);

// The decrypted JSON of the records, normalised.
Result<VaultData> decodePlaintext(std::string_view plain);

// The sealing step of a save on its own: a fresh nonce, and `plain` sealed into hdr.ct.
Result<void> seal(std::string_view plain, const SecureBytes& key, VaultFile& hdr);

// The header as the file holds it: one compact JSON object, keys in field order.
std::string encodeHeader(const VaultFile& hdr);

Result<void> copyFile(const std::string& from, const std::string& to);

}  // namespace qv
