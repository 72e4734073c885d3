#include <libssh/callbacks.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "common/base64.h"
#include "common/secure.h"
#include "common/text.h"
#include "keys/keys.h"
#include "keys/keytext.h"

namespace qv {

namespace {

const char* const kErrEmpty = "私钥内容为空";
const char* const kErrPublic =
    "这是【公钥】（一行 ssh-xxx 开头），客户端要用的是【私钥】：以 -----BEGIN ... PRIVATE KEY----- 开头的多行内容";
const char* const kErrPutty =
    "这是 PuTTY 的 .ppk 格式，请用 PuTTYgen 打开后「Conversions → Export OpenSSH key」导出再导入";
const char* const kErrNoArmour =
    "不是有效的私钥：应以 -----BEGIN ... PRIVATE KEY----- 开头、-----END ... PRIVATE KEY----- 结尾，复制时首尾两行都要带上";
const char* const kErrDamaged = "私钥格式被破坏（换行丢失或内容不完整），请用「从文件导入」";
const char* const kErrNeedPass = "这个私钥有保护密码（passphrase），请填写";
const char* const kErrWrongPass = "私钥保护密码不对";
const char* const kParseFailed = "私钥解析失败: ";

// bcrypt rounds come from the key file and cost 10 to 25 ms each in libssh; OpenSSH writes 16 by
// default and guides suggest 100. A damaged or hostile count in the billions would hold the caller
// (and the vault lock of a save) for days, so counts beyond this, about half a minute, are refused.
constexpr uint32_t kMaxBcryptRounds = 1024;

// Wipes a text holding key material when the parse is over, whichever way it ends.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipe(s); }
};

// Collects libssh's warnings while one parse runs on this thread: libssh reports why a key was
// refused only through its log. The log level and callback are per thread in libssh, so other
// threads' connections are not affected. libssh refuses to reset the callback to none, so ours
// stays installed on this thread and ignores messages when no capture is active.
class LogCapture;
thread_local LogCapture* tlCapture = nullptr;

class LogCapture {
public:
    LogCapture() : prevLevel_(ssh_get_log_level()), prevCb_(ssh_get_log_callback()) {
        ssh_set_log_callback(&LogCapture::onLog);
        if (prevLevel_ < SSH_LOG_WARN) ssh_set_log_level(SSH_LOG_WARN);
        tlCapture = this;
    }
    ~LogCapture() {
        tlCapture = nullptr;
        ssh_set_log_level(prevLevel_);
        if (prevCb_ != nullptr) ssh_set_log_callback(prevCb_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every warning of the parse, in order.
    std::vector<std::string> messages;

    bool mentions(std::string_view what) const {
        for (const auto& m : messages)
            if (m.find(what) != std::string::npos) return true;
        return false;
    }

private:
    static void onLog(int priority, const char* function, const char* buffer, void* /*userdata*/) {
        if (tlCapture == nullptr || priority > SSH_LOG_WARN || buffer == nullptr) return;
        std::string_view b(buffer);
        // libssh prefixes the text with "function: ".
        if (function != nullptr) {
            std::string prefix = std::string(function) + ": ";
            if (b.rfind(prefix, 0) == 0) b.remove_prefix(prefix.size());
        }
        tlCapture->messages.emplace_back(b);
    }

    int prevLevel_;
    ssh_logging_callback prevCb_;
};

// Given to libssh when there is no passphrase: refuses to supply one. Without it an encrypted
// PEM key would make OpenSSL prompt on the process's terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// What the key text itself says: whether it is encrypted (independent of how the parser words a
// failure), and reasons to refuse it before the parser runs.
struct KeyFacts {
    bool encrypted = false;
    std::string unsupported;  // a reason the parser cannot open it, when we know one
};

KeyFacts factsOf(const std::string& fixed) {
    KeyFacts p;
    std::optional<keytext::PemBlock> block;
    if (fixed.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
        block = keytext::findPemBlock(fixed, keytext::kOpensshPemType);
    } else {
        block = keytext::findPemBlock(fixed);
    }
    if (!block) return p;
    if (block->procEncrypted || block->type == "ENCRYPTED PRIVATE KEY") p.encrypted = true;
    if (block->type == keytext::kOpensshPemType) {
        auto h = keytext::readOpensshHeader(block->body);
        // libssh 0.10 leaks a little memory on a key type it does not know; damaged keys are
        // answered before they get that far.
        if (h && !h->clearKeyType.empty() && ssh_key_type_from_name(h->clearKeyType.c_str()) == SSH_KEYTYPE_UNKNOWN)
            p.unsupported = "未知的密钥类型";
        if (h && h->cipher != "none") {
            p.encrypted = true;
            if (h->kdf == "bcrypt" && h->rounds > kMaxBcryptRounds)
                p.unsupported = "密钥派生轮数过大（" + std::to_string(h->rounds) + "，上限 " +
                                std::to_string(kMaxBcryptRounds) +
                                "），请用 ssh-keygen -p -a 100 重设保护密码后再导入";
        }
    }
    return p;
}

}  // namespace

Result<SshKey> parseKey(std::string_view text, const std::string& passphrase) {
    std::string t = trimSpace(text);
    WipeOnExit wt{t};
    if (t.empty()) return err(kErrEmpty);
    for (std::string_view p : {"ssh-ed25519 ", "ssh-rsa ", "ecdsa-sha2-", "ssh-dss "})
        if (startsWith(t, p)) return err(kErrPublic);
    if (startsWith(t, "PuTTY-User-Key-File")) return err(kErrPutty);
    if (t.find("PRIVATE KEY-----") == std::string::npos) return err(kErrNoArmour);

    std::string fixed = normalizeKeyText(t);
    WipeOnExit wf{fixed};
    if (!keytext::findPemBlock(fixed)) return err(kErrDamaged);

    KeyFacts prot = factsOf(fixed);
    if (prot.encrypted && passphrase.empty()) return err(kErrNeedPass);
    if (!prot.unsupported.empty()) return err(kParseFailed + prot.unsupported);

    ssh_key k = nullptr;
    int rc;
    LogCapture cap;
    {
        // libssh reads only the first error of OpenSSL's queue; keep the thread's queue clean for
        // whoever asks next.
        ERR_clear_error();
        // libssh copies the key's Base64 text into buffers it frees unwiped.
        CFreeWipeScope wipeFrees;
        rc = ssh_pki_import_privkey_base64(fixed.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(),
                                           &refusePassphrase, nullptr, &k);
        ERR_clear_error();
    }
    if (rc == SSH_OK && k != nullptr) return SshKey(k);
    if (k != nullptr) ssh_key_free(k);

    if (prot.encrypted) {
        // The cipher decrypted nothing usable: a wrong passphrase, unless the parser said it could
        // not even try, or decrypted a key of a kind it does not take.
        bool otherCause = cap.mentions("Unsupported cipher") || cap.mentions("Unsupported KDF") ||
                          cap.mentions("Unknown or invalid private key type");
        if (!otherCause) return err(kErrWrongPass);
    }
    std::string why = cap.messages.empty() ? std::string("无法识别的私钥数据") : cap.messages.back();
    return err(kParseFailed + why);
}

Result<PublicKeyInfo> describePublicKey(const SshKey& key) {
    if (!key) return err("没有密钥");
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr)
        return err("无法读取公钥");
    PublicKeyInfo info;
    info.base64 = b64;
    ssh_string_free_char(b64);

    auto blob = base64Decode(info.base64);
    std::string_view type;
    if (!blob || !keytext::WireReader(blob->data(), blob->size()).string(type) || type.empty())
        return err("无法读取公钥");
    info.type = std::string(type);

    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    if (EVP_Digest(blob->data(), blob->size(), md.data(), &mdLen, EVP_sha256(), nullptr) != 1)
        return err("无法计算公钥指纹");
    info.finger = "SHA256:" + base64EncodeRaw(md.data(), mdLen);
    return info;
}

Result<void> fillKeyMeta(Cred& cred) {
    std::string fixed = normalizeKeyText(cred.privateKey);
    wipe(cred.privateKey);
    cred.privateKey = std::move(fixed);

    auto key = parseKey(cred.privateKey, cred.passphrase);
    if (!key) return std::move(key).takeError();
    auto info = describePublicKey(*key);
    if (!info) return std::move(info).takeError();

    cred.keyType = info->type;
    cred.finger = info->finger;
    cred.publicKey = trimSpace(info->type + " " + info->base64) + " " + sanitizeComment(cred.name);
    return {};
}

}  // namespace qv
