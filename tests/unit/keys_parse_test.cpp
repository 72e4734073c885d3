// Parsing private keys: the wrong inputs users paste, protected keys, generated keys and the
// public half stored with a credential. Keys are made in the test (OpenSSL, libssh, our generator).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "keys/keys.h"
#include "keys/keytext.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kNeedPass = "这个私钥有保护密码（passphrase），请填写";
const std::string kWrongPass = "私钥保护密码不对";
const std::string kDamaged = "私钥格式被破坏（换行丢失或内容不完整），请用「从文件导入」";
const std::string kNoArmour =
    "不是有效的私钥：应以 -----BEGIN ... PRIVATE KEY----- 开头、-----END ... PRIVATE KEY----- 结尾，复制时首尾两行都要带上";
const std::string kPublic =
    "这是【公钥】（一行 ssh-xxx 开头），客户端要用的是【私钥】：以 -----BEGIN ... PRIVATE KEY----- 开头的多行内容";
const std::string kPutty =
    "这是 PuTTY 的 .ppk 格式，请用 PuTTYgen 打开后「Conversions → Export OpenSSH key」导出再导入";
const std::string kParseFailed = "私钥解析失败: ";

std::string generated(std::string_view comment = "test") {
    auto k = generateEd25519(comment);
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error());
    return k.ok() ? k.value() : std::string();
}

// One line, every line break turned into a blank, as some chat programs deliver a paste.
std::string flattened(const std::string& key) {
    std::string s = key;
    for (char& c : s)
        if (c == '\n') c = ' ';
    return s;
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class PemStyle { Pkcs8, Traditional };

// An EC P-256 key written by OpenSSL as PEM, encrypted with AES-256-CBC when `pass` is given.
std::string opensslPem(EVP_PKEY* pkey, PemStyle style, const std::string& pass) {
    BIO* bio = BIO_new(BIO_s_mem());
    const EVP_CIPHER* cipher = pass.empty() ? nullptr : EVP_aes_256_cbc();
    auto* kstr = reinterpret_cast<const unsigned char*>(pass.data());
    int klen = static_cast<int>(pass.size());
    int ok = style == PemStyle::Pkcs8
                 ? PEM_write_bio_PKCS8PrivateKey(bio, pkey, cipher, pass.empty() ? nullptr : const_cast<char*>(pass.c_str()),
                                                 klen, nullptr, nullptr)
                 : PEM_write_bio_PrivateKey_traditional(bio, pkey, cipher, kstr, klen, nullptr, nullptr);
    EXPECT_EQ(ok, 1);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// An Ed25519 key exported by libssh in the OpenSSH format, encrypted (aes256-ctr, bcrypt) when
// `pass` is given.
std::string libsshOpenssh(const std::string& pass) {
    ssh_key k = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k), SSH_OK);
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_privkey_base64(k, pass.empty() ? nullptr : pass.c_str(), nullptr, nullptr, &b64), SSH_OK);
    std::string out = b64;
    ssh_string_free_char(b64);
    ssh_key_free(k);
    return out;
}

std::string errorOf(std::string_view text, const std::string& pass = "") {
    auto r = parseKey(text, pass);
    return r.ok() ? std::string("<parsed>") : r.error();
}

TEST(GenerateEd25519, WritesOpensshArmourWith64CharacterLines) {
    std::string k = generated("43-root");
    ASSERT_THAT(k, StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(k.substr(k.size() - 35), "\n-----END OPENSSH PRIVATE KEY-----\n");
    std::size_t first = k.find('\n') + 1, last = k.rfind("-----END");
    std::string body = k.substr(first, last - first);
    std::size_t lines = 0, pos = 0;
    for (std::size_t nl; (nl = body.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
        bool lastLine = body.find('\n', nl + 1) == std::string::npos;
        if (!lastLine) {
            EXPECT_EQ(nl - pos, 64u) << "line " << lines;
        }
        EXPECT_LE(nl - pos, 64u);
    }
    EXPECT_GE(lines, 3u);
}

TEST(GenerateEd25519, ContainerIsUnencryptedAndCarriesTheCleanedComment) {
    std::string k = generated("my key 服务器");
    auto block = keytext::findPemBlock(k);
    ASSERT_TRUE(block);
    auto h = keytext::readOpensshHeader(block->body);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cipher, "none");
    EXPECT_EQ(h->kdf, "none");
    std::string body(block->body.view());
    EXPECT_THAT(body, HasSubstr(std::string("\0\0\0\x0amy-key----", 14)));
}

TEST(GenerateEd25519, ParsesAndDescribesAsEd25519) {
    std::string k = generated();
    auto key = parseKey(k, "");
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519);
    EXPECT_TRUE(ssh_key_is_private(key->get()));
    auto info = describePublicKey(*key);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->type, "ssh-ed25519");
    EXPECT_THAT(info->base64, StartsWith("AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_THAT(info->finger, StartsWith("SHA256:"));
    EXPECT_EQ(info->finger.size(), 7u + 43u);  // 32 bytes, unpadded Base64
}

TEST(GenerateEd25519, EveryKeyIsNew) {
    std::set<std::string> fingers;
    for (int i = 0; i < 5; ++i) {
        auto key = parseKey(generated(), "");
        ASSERT_TRUE(key.ok());
        fingers.insert(describePublicKey(*key)->finger);
    }
    EXPECT_EQ(fingers.size(), 5u);
}

TEST(GenerateEd25519, SignsWhatItsPublicHalfVerifies) {
    auto key = parseKey(generated(), "");
    ASSERT_TRUE(key.ok());
    ssh_key pub = nullptr;
    ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(key->get(), &pub), SSH_OK);
    SshKey owned(pub);
    // libssh checks that the secret's public half matches the stored one when it imports; a
    // comparison of the public halves confirms the secret and the public key belong together.
    EXPECT_EQ(ssh_key_cmp(key->get(), owned.get(), SSH_KEY_CMP_PUBLIC), 0);
}

struct BadInput {
    const char* name;
    std::string text, pass, want;
};

TEST(ParseKey, AnswersEachWrongInputWithItsSentence) {
    std::string good = generated();
    std::string body = good.substr(good.find('\n') + 1, good.rfind("-----END") - good.find('\n') - 1);
    std::string garbage(64 * 1024, '\0');
    std::mt19937 rng(7);
    for (char& c : garbage) c = static_cast<char>(rng());
    const BadInput cases[] = {
        {"empty", "", "", "私钥内容为空"},
        {"blanks only", " \r\n\t\u3000 ", "", "私钥内容为空"},
        {"ed25519 public line", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx host", "", kPublic},
        {"rsa public line", "  ssh-rsa AAAAB3NzaC1yc2E= x\n", "", kPublic},
        {"ecdsa public line", "ecdsa-sha2-nistp256 AAAA x", "", kPublic},
        {"dss public line", "ssh-dss AAAA x", "", kPublic},
        {"putty file",
         "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: x\nPublic-Lines: 2\nAAAA\nAAAA\n"
         "Private-Lines: 1\nAAAA\nPrivate-MAC: 00\n",
         "", kPutty},
        {"no armour at all", "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gt", "", kNoArmour},
        {"public key armour", "-----BEGIN SSH2 PUBLIC KEY-----\nAAAA\n-----END SSH2 PUBLIC KEY-----", "", kNoArmour},
        {"certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "", kNoArmour},
        {"random bytes", garbage.substr(0, 300), "", kNoArmour},
        {"64 KiB of garbage", garbage, "", kNoArmour},
        {"footer lost", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body, "", kDamaged},
        {"one line, footer lost", flattened("-----BEGIN OPENSSH PRIVATE KEY-----\n" + body), "", kDamaged},
        {"body is not base64", "-----BEGIN OPENSSH PRIVATE KEY-----\n@@@@\n-----END OPENSSH PRIVATE KEY-----", "",
         kDamaged},
        {"body cut short", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body.substr(0, 100) + "\n-----END OPENSSH PRIVATE KEY-----\n",
         "", kDamaged},
        {"footer of another type", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----", "",
         kDamaged},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.text, c.pass), c.want) << c.name;
}

TEST(ParseKey, GarbageInsideArmourGivesAParseSentence) {
    std::mt19937 rng(11);
    std::string bytes(48 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string b64 = base64Encode(bytes);
    for (std::string type : {"OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
        std::string text = "-----BEGIN " + type + "-----\n";
        for (std::size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\n";
        text += "-----END " + type + "-----\n";
        std::string e = errorOf(text);
        EXPECT_THAT(e, StartsWith(kParseFailed)) << type;
        EXPECT_GT(e.size(), kParseFailed.size()) << type;
    }
}

TEST(ParseKey, OneLinePasteIsRepairedAndParses) {
    std::string k = generated();
    EXPECT_TRUE(parseKey(flattened(k), "").ok());
    std::string noBreaks = k;
    std::erase(noBreaks, '\n');
    EXPECT_TRUE(parseKey(noBreaks, "").ok());
    EXPECT_TRUE(parseKey("\r\n  " + k.substr(0, k.size() - 1) + "  \r\n", "").ok());
    std::string crlf;
    for (char c : k) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(parseKey(crlf, "").ok());
}

TEST(ParseKey, UnencryptedPemKeysParseWithOrWithoutAPassphrase) {
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    for (auto style : {PemStyle::Pkcs8, PemStyle::Traditional}) {
        std::string pem = opensslPem(ec.get(), style, "");
        EXPECT_TRUE(parseKey(pem, "").ok()) << pem.substr(0, 30);
        EXPECT_TRUE(parseKey(pem, "ignored").ok()) << pem.substr(0, 30);
        EXPECT_TRUE(parseKey(flattened(pem), "").ok()) << pem.substr(0, 30);
    }
}

TEST(ParseKey, ProtectedKeysTellMissingFromWrongPassphrase) {
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const std::string pass = "correct horse";
    struct Protected {
        const char* name;
        std::string text;
    } keys[] = {
        {"openssh (libssh)", libsshOpenssh(pass)},
        {"pkcs8 encrypted", opensslPem(ec.get(), PemStyle::Pkcs8, pass)},
        {"traditional with Proc-Type", opensslPem(ec.get(), PemStyle::Traditional, pass)},
    };
    ASSERT_THAT(keys[1].text, StartsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    ASSERT_THAT(keys[2].text, HasSubstr("Proc-Type: 4,ENCRYPTED"));
    for (const auto& k : keys) {
        EXPECT_EQ(errorOf(k.text, ""), kNeedPass) << k.name;
        EXPECT_EQ(errorOf(k.text, "wrong horse"), kWrongPass) << k.name;
        EXPECT_EQ(errorOf(k.text, pass + " "), kWrongPass) << k.name << ": the passphrase is used as typed";
        EXPECT_EQ(errorOf(k.text, pass), "<parsed>") << k.name;
    }
}

TEST(ParseKey, UnsupportedOpensshCipherIsNotCalledAWrongPassphrase) {
    std::string k = libsshOpenssh("secret-pass");
    auto block = keytext::findPemBlock(k);
    ASSERT_TRUE(block);
    auto h = keytext::readOpensshHeader(block->body);
    ASSERT_TRUE(h);
    std::string raw(block->body.view());
    std::size_t at = raw.find(h->cipher);
    ASSERT_NE(at, std::string::npos);
    raw.replace(at, 3, "xyz");  // same length, a cipher nobody has
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(raw) + "\n-----END OPENSSH PRIVATE KEY-----\n";
    EXPECT_EQ(errorOf(text, ""), kNeedPass);
    std::string e = errorOf(text, "secret-pass");
    EXPECT_THAT(e, StartsWith(kParseFailed));
    EXPECT_THAT(e, HasSubstr("xyz"));
}

TEST(ParseKey, AbsurdKeyDerivationRoundsAreRefusedAtOnce) {
    std::string k = libsshOpenssh("secret-pass");
    auto block = keytext::findPemBlock(k);
    ASSERT_TRUE(block);
    std::string raw(block->body.view());
    // kdfoptions: string salt (16 bytes), uint32 rounds, right after "bcrypt".
    std::size_t at = raw.find("bcrypt");
    ASSERT_NE(at, std::string::npos);
    std::size_t rounds = at + 6 + 4 + 4 + 16;
    raw[rounds] = '\x7f';
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(raw) + "\n-----END OPENSSH PRIVATE KEY-----\n";
    auto t0 = std::chrono::steady_clock::now();
    std::string e = errorOf(text, "secret-pass");
    EXPECT_THAT(e, StartsWith(kParseFailed));
    EXPECT_THAT(e, HasSubstr("轮数"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Damaged keys, byte by byte: every answer is one of the sentences, never a crash (run it under
// the address sanitizer to see more).
TEST(ParseKey, MutatedKeysNeverCrash) {
    std::string k = generated();
    auto block = keytext::findPemBlock(k);
    ASSERT_TRUE(block);
    std::string raw(block->body.view());
    std::mt19937 rng(1234);
    int parsed = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string m = raw;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(rng());
        if (i % 7 == 0) m.resize(rng() % m.size());
        std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(m) + "\n-----END OPENSSH PRIVATE KEY-----\n";
        auto r = parseKey(text, i % 2 ? "pass-word" : "");
        if (r.ok()) {
            ++parsed;
            continue;
        }
        const std::string& e = r.error();
        EXPECT_TRUE(e.rfind(kParseFailed, 0) == 0 || e == kNeedPass || e == kWrongPass || e == kDamaged) << e;
    }
    EXPECT_LT(parsed, 2000);  // the mutations do reach the parser's checks
}

// The parser's reasons are collected per thread: parses running at once each get their own.
TEST(ParseKey, ConcurrentParsesKeepTheirOwnReasons) {
    std::string good = generated();
    const std::string openssh =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";  // not a container
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
    const std::string wantOpenssh = errorOf(openssh), wantPem = errorOf(pem);
    ASSERT_NE(wantOpenssh, wantPem);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                switch ((t + i) % 3) {
                    case 0: wrong += errorOf(openssh) != wantOpenssh; break;
                    case 1: wrong += errorOf(pem) != wantPem; break;
                    default: wrong += !parseKey(good, "").ok(); break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ParseKey, RestoresThisThreadsLibsshLogLevel) {
    int before = ssh_get_log_level();
    (void)parseKey("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "");
    EXPECT_EQ(ssh_get_log_level(), before);
}

TEST(ParseKey, ErrorsNeverQuoteTheKeyOrPassphrase) {
    std::string k = libsshOpenssh("hunter2-secret");
    std::string body = k.substr(k.find('\n') + 1, 40);
    for (const auto& pass : {std::string(""), std::string("hunter2-wrong")}) {
        std::string e = errorOf(k, pass);
        EXPECT_EQ(e.find(body), std::string::npos);
        EXPECT_EQ(e.find("hunter2"), std::string::npos);
    }
}

TEST(FillKeyMeta, RepairsTheKeyAndDescribesItsPublicHalf) {
    std::string k = generated("ignored");
    Cred c;
    c.name = "43 root 服";
    c.kind = "key";
    c.privateKey = "\r\n" + flattened(k) + "  ";
    ASSERT_TRUE(fillKeyMeta(c).ok());
    EXPECT_EQ(c.privateKey, normalizeKeyText(flattened(k)));
    EXPECT_EQ(c.privateKey.back(), '\n');
    EXPECT_EQ(c.keyType, "ssh-ed25519");
    auto key = parseKey(k, "");
    ASSERT_TRUE(key.ok());
    auto info = describePublicKey(*key);
    EXPECT_EQ(c.finger, info->finger);
    EXPECT_EQ(c.publicKey, "ssh-ed25519 " + info->base64 + " 43-root--");
}

TEST(FillKeyMeta, AFailedParseLeavesThePublicFieldsAlone) {
    Cred c;
    c.name = "x";
    c.privateKey = libsshOpenssh("right-pass");
    c.passphrase = "wrong-pass";
    c.publicKey = "old line";
    c.keyType = "old type";
    c.finger = "old finger";
    auto r = fillKeyMeta(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kWrongPass);
    EXPECT_EQ(c.publicKey, "old line");
    EXPECT_EQ(c.keyType, "old type");
    EXPECT_EQ(c.finger, "old finger");
}

}  // namespace
}  // namespace qv
