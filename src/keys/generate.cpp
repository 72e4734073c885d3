#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "common/base64.h"
#include "keys/keys.h"
#include "keys/keytext.h"

namespace qv {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

constexpr std::size_t kEd25519Len = 32;
constexpr std::size_t kPemLine = 64;
constexpr std::size_t kBlockSize = 8;  // the "none" cipher's block size, for the padding

}  // namespace

Result<std::string> generateEd25519(std::string_view comment) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) return err("生成密钥失败：系统随机源或 Ed25519 不可用");

    SecureBytes seed(kEd25519Len);
    uint8_t pub[kEd25519Len];
    std::size_t sn = seed.size(), pn = sizeof pub;
    if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &sn) != 1 || sn != kEd25519Len ||
        EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pn) != 1 || pn != kEd25519Len)
        return err("生成密钥失败：无法读出新密钥");
    uint32_t check;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
        return err("生成密钥失败：系统随机源不可用");

    std::string cleaned = sanitizeComment(comment);
    static constexpr std::string_view kType = "ssh-ed25519";

    keytext::WireWriter pubBlob;
    pubBlob.string(kType);
    pubBlob.string(pub, sizeof pub);
    SecureBytes pubBytes = pubBlob.take();

    // The private section (OpenSSH's PROTOCOL.key): two equal check words, the key (type, public
    // half, then the 64-byte secret: seed followed by public half), the comment, and padding
    // 1, 2, 3 ... up to the cipher's block size.
    keytext::WireWriter priv;
    priv.u32(check);
    priv.u32(check);
    priv.string(kType);
    priv.string(pub, sizeof pub);
    priv.u32(2 * kEd25519Len);
    priv.raw(seed.data(), seed.size());
    priv.raw(pub, sizeof pub);
    priv.string(cleaned);
    for (uint8_t pad = 1; priv.size() % kBlockSize != 0; ++pad) priv.u8(pad);
    SecureBytes privBytes = priv.take();

    keytext::WireWriter all;
    all.raw(keytext::kOpensshMagic.data(), keytext::kOpensshMagic.size());
    all.string("none");  // cipher
    all.string("none");  // key derivation
    all.string("");      // key derivation options
    all.u32(1);          // number of keys
    all.string(pubBytes.data(), pubBytes.size());
    all.string(privBytes.data(), privBytes.size());
    SecureBytes blob = all.take();

    std::string b64 = base64Encode(blob.data(), blob.size());
    static constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    static constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
    std::string out;
    out.reserve(kBegin.size() + b64.size() + b64.size() / kPemLine + 1 + kEnd.size());
    out.append(kBegin);
    for (std::size_t i = 0; i < b64.size(); i += kPemLine) out.append(b64, i, kPemLine).append("\n");
    out.append(kEnd);
    wipe(b64);
    return out;
}

}  // namespace qv
