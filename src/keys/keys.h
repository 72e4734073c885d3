// Private keys as users bring them: repair of pasted text, parsing (with passphrase), the public
// half as stored with a credential, and generation of new Ed25519 keys.
//
// Every text that holds a private key or a passphrase is secret: these routines wipe their own
// copies, and callers wipe what they receive (qv::wipe). No error text ever quotes key material.
#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "vault/records.h"

namespace qv {

// The one owner of a libssh key object (freed with ssh_key_free). Move-only.
class SshKey {
public:
    SshKey() = default;
    explicit SshKey(ssh_key k) : k_(k) {}
    ~SshKey() { reset(); }
    SshKey(const SshKey&) = delete;
    SshKey& operator=(const SshKey&) = delete;
    SshKey(SshKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
    SshKey& operator=(SshKey&& o) noexcept {
        if (this != &o) {
            reset();
            k_ = o.k_;
            o.k_ = nullptr;
        }
        return *this;
    }

    ssh_key get() const { return k_; }
    explicit operator bool() const { return k_ != nullptr; }
    // Gives up ownership (for libssh calls that take the key over).
    ssh_key release() {
        ssh_key k = k_;
        k_ = nullptr;
        return k;
    }
    void reset() {
        if (k_ != nullptr) ssh_key_free(k_);
        k_ = nullptr;
    }

private:
    ssh_key k_ = nullptr;
};

// The public half of a key as SSH names it.
struct PublicKeyInfo {
    std::string type;    // algorithm name, e.g. "ssh-ed25519", "ecdsa-sha2-nistp256"
    std::string base64;  // standard Base64 (padded) of the public key's wire encoding
    std::string finger;  // "SHA256:" + unpadded Base64 of the SHA-256 of the wire encoding
};

// Repairs pasted key text: line feeds only, no surrounding white space, armour rebuilt when all
// line breaks were lost (header, 70-character body lines, footer), exactly one final line feed.
// Never fails.
std::string normalizeKeyText(std::string_view text);

// Checks and parses a private key (OpenSSH format or the PEM formats OpenSSL reads). An empty
// passphrase means none. Every failure is one sentence for the user; a protected key given no
// passphrase and a wrong passphrase get their own sentences, told apart by the key text itself.
Result<SshKey> parseKey(std::string_view text, const std::string& passphrase);

// Type, Base64 wire encoding and fingerprint of a key's public half.
Result<PublicKeyInfo> describePublicKey(const SshKey& key);

// For a key credential being saved: repairs `privateKey`, parses it with `passphrase` and sets
// `publicKey` (type, blank, Base64, blank, cleaned name), `keyType` and `finger`. On error the
// credential's other fields are unchanged, though `privateKey` may already be repaired.
Result<void> fillKeyMeta(Cred& cred);

// Every code point outside printable ASCII 33..126 becomes "-"; empty gives "quorvel".
std::string sanitizeComment(std::string_view text);

// A new Ed25519 key in the OpenSSH private key format, unencrypted, carrying the cleaned comment,
// as a PEM block of type "OPENSSH PRIVATE KEY" with 64-character lines, ending in a line feed.
Result<std::string> generateEd25519(std::string_view comment);

}  // namespace qv
