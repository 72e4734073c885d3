/*
 * Stores VaultData in one file encrypted under the master password. Argon2id turns the password
 * and a random salt into a 32-byte key, and AES-256-GCM seals the JSON form of the data with fixed
 * associated data. The file itself is a JSON header holding the KDF parameters and the Base64
 * salt, nonce and ciphertext. Loading runs readWhole, decodeHeader, checkHeader, deriveKey,
 * openVault and decodePlaintext in that order. Saving seals the data under a fresh nonce into a
 * temporary file, flushes it, copies the old vault to a backup and renames the temporary file over
 * the vault. The caller's header changes only once all of that has succeeded.
 */
#include "vault/vaultfile.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/base64.h"
#include "common/json.h"

namespace qv {

namespace {

// Associated data of every seal: binds the ciphertext to this file format. Not stored.
constexpr unsigned char kAad[10] = {'Q', 'V', '-', 'V', 'A', 'U', 'L', 'T', '-', '1'};
// The GCM tag is the last kTagLen bytes of ct, so ct is always the plaintext length plus 16.
constexpr std::size_t kKeyLen = 32, kSaltLen = 16, kNonceLen = 12, kTagLen = 16;

// Bounds checked before any derivation starts, so that a damaged or hostile header cannot make
// us allocate gigabytes or spin for minutes. They leave ample room above the values we write.
constexpr uint32_t kMaxT = 64;
constexpr uint32_t kMaxM = 1024u * 1024;  // KiB: 1 GiB
constexpr uint32_t kMaxP = 64;

// The errno value is passed in, so callers capture it right after the call that failed.
std::string sysErr(const std::string& what, const std::string& path, int e) {
    return what + " " + path + " 失败: " + std::strerror(e);
}

// Setting fd to -1 releases ownership; writeWhole does this so that it can check close's own
// result.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads until read() returns 0, retrying on EINTR, with no size limit. An empty file gives an
// empty string, which decodeHeader then rejects as bad JSON.
Result<std::string> readWhole(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return err(sysErr("读取文件", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(sysErr("读取文件", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Writes the whole buffer, flushes it to stable storage and closes the file.
Result<void> writeWhole(const std::string& path, const void* p, std::size_t n) {
    // open's mode only applies to a newly created file. The fchmod also narrows the mode of a file
    // that already existed.
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (f.fd < 0) return err(sysErr("写入文件", path, errno));
    ::fchmod(f.fd, 0600);
    const char* c = static_cast<const char*>(p);
    // Partial writes advance the pointer. For example, 100000 bytes with a first write of 65536
    // leave 34464 for the next round.
    while (n > 0) {
        ssize_t w = ::write(f.fd, c, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return err(sysErr("写入文件", path, errno));
        }
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    // The data must be on stable storage before saveVault's rename makes this file the vault.
    if (::fsync(f.fd) != 0) return err(sysErr("写入文件", path, errno));
    // The descriptor is detached from Fd so that close's error, which can carry a delayed write
    // failure, is reported.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return err(sysErr("写入文件", path, errno));
    return {};
}

// Failures are ignored here, so the save result does not depend on this flush.
void syncDir(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
}

// Creates each prefix of the path in turn with mode 0700, skipping the root. For example, /a/b/c
// tries /a, then /a/b, then /a/b/c. EEXIST is tolerated and existing folders keep their modes. The
// final stat catches a last component that exists but is not a folder.
Result<void> makeDirs(const std::string& dir) {
    std::filesystem::path p(dir);
    std::filesystem::path cur;
    for (const auto& part : p) {
        cur /= part;
        if (cur.empty() || cur == cur.root_path()) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return err(sysErr("创建文件夹", cur.string(), errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return err(sysErr("创建文件夹", dir, errno));
    if (!S_ISDIR(st.st_mode)) return err(sysErr("创建文件夹", dir, ENOTDIR));
    return {};
}

json headerJson(const VaultFile& h) {
    json j = json::object();
    j["v"] = h.v;
    j["kdf"] = h.kdf;
    j["salt"] = base64Encode(h.salt);
    j["t"] = h.t;
    j["m"] = h.m;
    j["p"] = h.p;
    j["nonce"] = base64Encode(h.nonce);
    j["ct"] = base64Encode(h.ct);
    return j;
}

// Text that is not valid Base64 throws with the key's name, and decodeHeader reports it as file
// damage.
std::vector<uint8_t> bytesField(const json& j, const char* key) {
    std::string s;
    readField(j, key, s);
    auto b = base64Decode(s);
    if (!b) throw json::type_error::create(302, std::string("\"") + key + "\" is not valid Base64", &j);
    return std::move(*b);
}

// Only JSON integers pass, so 3.0 is rejected. Non-negative values are taken through the unsigned
// path. For example, p = 300 is out of range for uint8_t and t = -1 is rejected as negative. An
// absent key gives 0, which checkKdf later refuses for t and p.
template <class T>
T uintField(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw json::type_error::create(302, std::string("\"") + key + "\" is not an integer", &j);
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > std::numeric_limits<T>::max())
            throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &j);
        return static_cast<T>(v);
    }
    auto v = it->get<int64_t>();
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
        throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &j);
    return static_cast<T>(v);
}

}  // namespace

// Parses only; lengths and ranges are left to checkHeader. v and kdf are reset first because a
// fresh VaultFile holds the constant defaults, and a file missing those keys must read as zero or
// empty, not as the defaults.
Result<VaultFile> decodeHeader(std::string_view text) {
    try {
        json j = json::parse(text);
        if (!j.is_object()) return err("保险库文件损坏: 文件内容不是 JSON 对象");
        VaultFile h;
        h.v = 0;
        h.kdf.clear();
        readField(j, "v", h.v);
        readField(j, "kdf", h.kdf);
        h.salt = bytesField(j, "salt");
        h.t = uintField<uint32_t>(j, "t");
        h.m = uintField<uint32_t>(j, "m");
        h.p = uintField<uint8_t>(j, "p");
        h.nonce = bytesField(j, "nonce");
        h.ct = bytesField(j, "ct");
        return h;
    } catch (const json::exception& e) {
        return err(std::string("保险库文件损坏: ") + e.what());
    }
}

namespace {

// Argon2 needs at least 8 KiB per lane, so p = 4 requires m ≥ 32. p is a uint8_t, so 8u * p cannot
// overflow.
Result<void> checkKdf(const VaultFile& h) {
    if (h.salt.size() != kSaltLen) return err("保险库文件损坏: 盐值长度不对");
    if (h.t < 1 || h.t > kMaxT) return err("保险库文件损坏: 密钥派生参数 t 不在合理范围内");
    if (h.p < 1 || h.p > kMaxP) return err("保险库文件损坏: 密钥派生参数 p 不在合理范围内");
    if (h.m < 8u * h.p || h.m > kMaxM) return err("保险库文件损坏: 密钥派生参数 m 不在合理范围内");
    return {};
}

}  // namespace

// A ct of exactly kTagLen bytes, an empty plaintext, still passes.
Result<void> checkHeader(const VaultFile& h) {
    if (h.nonce.size() != kNonceLen) return err("保险库文件损坏: 随机数长度不对");
    if (h.ct.size() < kTagLen) return err("保险库文件损坏: 密文太短");
    return checkKdf(h);
}

// The program's own variable wins when it is non-empty. XDG_CONFIG_HOME counts only when it is
// absolute, then HOME/.config. Otherwise a folder under the current directory is used. The
// environment is read on every call.
std::string dataDir() {
    if (const char* home = std::getenv("QUORVEL_HOME"); home != nullptr && *home != '\0') return home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return (std::filesystem::path(xdg) / "Quorvel").string();
    }
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
        return (std::filesystem::path(h) / ".config" / "Quorvel").string();
    }
    return (std::filesystem::path(".") / "Quorvel").string();
}

std::string vaultPath() { return (std::filesystem::path(dataDir()) / "vault.dat").string(); }

// Any successful stat counts, even on a folder; any stat failure, permission included, reads as no
// vault.
bool vaultExists() {
    struct stat st {};
    return ::stat(vaultPath().c_str(), &st) == 0;
}

// Checks the parameters itself, so a header that never went through checkHeader still cannot force
// a huge derivation. The password's bytes are used as they are.
Result<SecureBytes> deriveKey(const std::string& password, const VaultFile& hdr) {
    if (auto c = checkKdf(hdr); !c) return std::move(c).takeError();
    SecureBytes key(kKeyLen);
    int rc = argon2id_hash_raw(hdr.t, hdr.m, hdr.p, password.data(), password.size(), hdr.salt.data(),
                               hdr.salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) return err(std::string("密钥派生失败: ") + argon2_error_message(rc));
    return key;
}

// Only the salt is random; t, m, p, v and kdf keep VaultFile's defaults, and nonce and ct stay
// empty until seal.
Result<NewKey> newVaultKey(const std::string& password) {
    VaultFile h;  // the constant defaults
    h.salt.resize(kSaltLen);
    if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) != 1) return err("系统随机数生成失败");
    auto k = deriveKey(password, h);
    if (!k) return std::move(k).takeError();
    return NewKey{std::move(k.value()), std::move(h)};
}

// For example, a 116-byte ct gives n = 100 plaintext bytes followed by the 16-byte tag. Any
// failure in the chain, a tag mismatch included, yields the same wrong-password error, so a wrong
// password and altered data look alike. The const_cast is there because OpenSSL's ctrl takes a
// non-const pointer.
Result<VaultData> openVault(const VaultFile& hdr, const SecureBytes& key) {
    if (hdr.nonce.size() != kNonceLen) return err("保险库文件损坏: 随机数长度不对");
    if (hdr.ct.size() < kTagLen) return err("保险库文件损坏: 密文太短");
    const std::size_t n = hdr.ct.size() - kTagLen;
    SecureBytes plain(n);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return err("无法初始化解密");
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), hdr.nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, hdr.ct.data(), static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen,
                                  const_cast<uint8_t*>(hdr.ct.data() + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || key.size() != kKeyLen) return err("主密码错误");
    return decodePlaintext(plain.view());
}

// Parse errors arrive as exceptions, field errors as a result, and both get the same
// content-damage prefix. normalize runs only on success.
Result<VaultData> decodePlaintext(std::string_view plain) {
    try {
        json j = json::parse(plain);
        auto d = decodeVaultData(j);
        if (!d) return err("保险库内容损坏: " + d.error());
        d->normalize();
        return d;
    } catch (const json::exception& e) {
        return err(std::string("保险库内容损坏: ") + e.what());
    }
}

// hdrOut is filled before checkHeader, so the caller has the header even when it is out of range
// or the password is wrong.
Result<Loaded> loadVault(const std::string& password, VaultFile* hdrOut) {
    auto text = readWhole(vaultPath());
    if (!text) return std::move(text).takeError();
    auto hdr = decodeHeader(*text);
    if (!hdr) return std::move(hdr).takeError();
    if (hdrOut != nullptr) *hdrOut = *hdr;
    if (auto c = checkHeader(*hdr); !c) return std::move(c).takeError();
    auto key = deriveKey(password, *hdr);
    if (!key) return std::move(key).takeError();
    auto d = openVault(*hdr, *key);
    if (!d) return std::move(d).takeError();  // the key is wiped as it goes out of scope
    return Loaded{std::move(d.value()), std::move(key.value())};
}

// The serialised text is wiped once it has been copied into secure memory. Sealing writes into a
// copy, so `hdr` keeps its old nonce and ciphertext unless every later step succeeds. A failed
// write removes the temporary file.
Result<void> saveVault(const VaultData& d, const SecureBytes& key, VaultFile& hdr) {
    SecureBytes plain;
    try {
        std::string s = json(d).dump();
        plain = SecureBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        wipe(s);
    } catch (const json::exception& e) {
        return err(std::string("保险库编码失败: ") + e.what());
    }
    VaultFile out = hdr;
    auto sealed = seal(plain.view(), key, out);
    plain.clear();
    if (!sealed) return sealed;
    const std::string text = encodeHeader(out);

    const std::string dir = dataDir();
    if (auto r = makeDirs(dir); !r) return r;
    const std::string path = vaultPath();
    const std::string tmp = path + ".tmp";
    if (auto r = writeWhole(tmp, text.data(), text.size()); !r) {
        ::unlink(tmp.c_str());
        return r;
    }
    struct stat st {};
    // copyFile's result is discarded, so a failed backup does not stop the save.
    if (::stat(path.c_str(), &st) == 0) (void)copyFile(path, path + ".bak");
    if (::rename(tmp.c_str(), path.c_str()) != 0) return err(sysErr("替换文件", path, errno));
    // Without this the rename itself may not survive a power cut.
    syncDir(dir);
    hdr = std::move(out);
    return {};
}

// Each call draws a new random nonce; GCM must never reuse one under the same key. GCM has no
// padding, so the final step adds no bytes and ct is the ciphertext followed by the tag, for
// example 100 bytes in and 116 out.
Result<void> seal(std::string_view plain, const SecureBytes& key, VaultFile& hdr) {
    if (key.size() != kKeyLen) return err("保险库密钥无效");
    std::vector<uint8_t> nonce(kNonceLen);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return err("系统随机数生成失败");
    std::vector<uint8_t> ct(plain.size() + kTagLen);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return err("无法初始化加密");
    int len = 0, fin = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data());
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, kAad, sizeof kAad) == 1 &&
              EVP_EncryptUpdate(ctx, ct.data(), &len, p, static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, ct.data() + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return err("保险库加密失败");
    hdr.nonce = std::move(nonce);
    hdr.ct = std::move(ct);
    return {};
}

std::string encodeHeader(const VaultFile& hdr) { return headerJson(hdr).dump(); }

// Holds the whole file in memory and writes it with the same 0600 mode and fsync as the vault.
Result<void> copyFile(const std::string& from, const std::string& to) {
    auto data = readWhole(from);
    if (!data) return std::move(data).takeError();
    return writeWhole(to, data->data(), data->size());
}

}  // namespace qv
