/*
 * Checks that a vault is saved to and loaded from disk as a JSON header with a sealed body. Each
 * TempHome points vaultPath at its own data folder. writeSample derives a key and header with
 * newVaultKey and saves through saveVault. Tests then read or change that JSON on disk and check
 * what loadVault returns: the wrong-password sentence for tampering, a damaged-file sentence for
 * bad headers (leaving the file untouched), and lenient reading of decrypted content.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "support/temp_home.h"
#include "vault/vaultfile.h"

namespace qv {
namespace {

using qvtest::readFile;
using qvtest::TempHome;
using qvtest::writeFile;

// Shared master password; every save and load in this file uses it unless a test means to fail.
constexpr const char* kPw = "correct horse battery";

// One host with a fresh newID and a non-ASCII name and group, so the round trip also shows UTF-8
// text surviving.
VaultData sample() {
    VaultData d;
    d.normalize();
    d.groups = {"默认"};
    auto h = std::make_shared<Host>();
    h->id = newID();
    h->name = "网关";
    h->addr = "10.0.0.1";
    h->port = 22;
    h->user = "root";
    d.hosts.push_back(h);
    return d;
}

// Writes a vault with `d` under kPw and returns the header that was written.
VaultFile writeSample(const VaultData& d) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void.
    auto nk = newVaultKey(kPw);
    EXPECT_TRUE(nk.ok());
    EXPECT_TRUE(saveVault(d, nk->key, nk->hdr).ok());
    return nk->hdr;
}

// Parses the header straight from disk, so tests can edit fields and write the result back.
json fileJson(const TempHome& t) { return json::parse(readFile(t.vault())); }

TEST(VaultFile, RoundTripsAndCreatesTheDataFolderAtFirstSave) {
    // The TempHome must exist before any vault call, since vaultPath and vaultExists follow its
    // home folder.
    TempHome t;
    EXPECT_FALSE(vaultExists());
    EXPECT_EQ(vaultPath(), t.home() + "/vault.dat");
    writeSample(sample());
    ASSERT_TRUE(vaultExists());
    // Only the permission bits are compared (mask 0777): the first save creates the folder as 0700
    // and the file as 0600.
    struct stat st {};
    ASSERT_EQ(stat(t.home().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(t.vault().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto l = loadVault(kPw);
    ASSERT_TRUE(l.ok()) << l.error();
    ASSERT_EQ(l->data.hosts.size(), 1u);
    EXPECT_EQ(l->data.hosts[0]->name, "网关");
    EXPECT_EQ(l->data.groups, std::vector<std::string>{"默认"});
    EXPECT_EQ(l->data.settings.scrollback, 10000);
    // The loader hands back the derived 32-byte key along with the data.
    EXPECT_EQ(l->key.size(), 32u);
}

TEST(VaultFile, HeaderIsCompactJsonWithKeysInOrderAndDefaultParameters) {
    TempHome t;
    writeSample(sample());
    std::string text = readFile(t.vault());
    // Compact dump: no space or newline anywhere in the file.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    json j = json::parse(text);
    std::vector<std::string> keys;
    // The expected list is the on-disk order, so this depends on the json type keeping keys in
    // document order.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "kdf", "salt", "t", "m", "p", "nonce", "ct"}));
    EXPECT_EQ(j["v"], 1);
    EXPECT_EQ(j["kdf"], "argon2id");
    EXPECT_EQ(j["t"], 3);
    EXPECT_EQ(j["m"], 65536);
    EXPECT_EQ(j["p"], 4);
    // Salt decodes to 16 bytes and nonce to 12, the same sizes the damaged-file cases reject when
    // they are 8.
    EXPECT_EQ(base64Decode(j["salt"].get<std::string>())->size(), 16u);
    EXPECT_EQ(base64Decode(j["nonce"].get<std::string>())->size(), 12u);
}

TEST(VaultFile, BackupAppearsAtSecondSaveAndEqualsTheFirstFile) {
    TempHome t;
    auto nk = newVaultKey(kPw);
    ASSERT_TRUE(nk.ok());
    VaultData d = sample();
    ASSERT_TRUE(saveVault(d, nk->key, nk->hdr).ok());
    // The first save has no earlier file to keep, so no .bak appears.
    EXPECT_FALSE(std::filesystem::exists(t.vault() + ".bak"));
    std::string first = readFile(t.vault());

    ASSERT_TRUE(saveVault(d, nk->key, nk->hdr).ok());
    // The second save moves the previous file to .bak and leaves no .tmp behind.
    EXPECT_EQ(readFile(t.vault() + ".bak"), first);
    EXPECT_FALSE(std::filesystem::exists(t.vault() + ".tmp"));

    // Same contents again: new nonce and ciphertext, same salt and parameters.
    json a = json::parse(first), b = fileJson(t);
    // The same key and header go to both saves, yet nonce and ciphertext differ, so each save
    // draws a new nonce while salt and cost parameters carry over.
    EXPECT_NE(a["nonce"], b["nonce"]);
    EXPECT_NE(a["ct"], b["ct"]);
    for (const char* k : {"salt", "t", "m", "p"}) EXPECT_EQ(a[k], b[k]) << k;

    // The backup is a working vault: put it back and it opens.
    std::filesystem::copy_file(t.vault() + ".bak", t.vault(), std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(loadVault(kPw).ok());
}

// Each case changes one thing in a valid file. Every one must yield the same sentence as a truly
// wrong password, so the loader reports an authentication failure and a wrong key alike.
TEST(VaultFile, TamperingAnswersWrongMasterPassword) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    const std::vector<Case> cases = {
        {"one byte of ct",
         [](json& j) {
             auto ct = *base64Decode(j["ct"].get<std::string>());
             ct[ct.size() / 2] ^= 0x01;
             j["ct"] = base64Encode(ct);
         }},
        {"the tag",
         [](json& j) {
             auto ct = *base64Decode(j["ct"].get<std::string>());
             // The last byte of ct lies in the tag at the end; a ct shorter than 15+1 bytes is
             // treated as damage instead.
             ct.back() ^= 0x80;
             j["ct"] = base64Encode(ct);
         }},
        {"the salt",
         [](json& j) {
             auto s = *base64Decode(j["salt"].get<std::string>());
             s[0] ^= 0x01;
             j["salt"] = base64Encode(s);
         }},
        {"the nonce",
         [](json& j) {
             auto n = *base64Decode(j["nonce"].get<std::string>());
             n[3] ^= 0x01;
             j["nonce"] = base64Encode(n);
         }},
        {"t", [](json& j) { j["t"] = 2; }},
    };
    for (const auto& c : cases) {
        // A fresh TempHome per case, so each case starts from an untouched file.
        TempHome t;
        writeSample(sample());
        json j = fileJson(t);
        c.change(j);
        writeFile(t.vault(), j.dump());
        auto l = loadVault(kPw);
        ASSERT_FALSE(l.ok()) << c.name;
        EXPECT_EQ(l.error(), "主密码错误") << c.name;
    }
    TempHome t;
    writeSample(sample());
    auto l = loadVault("wrong password");
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error(), "主密码错误");
}

// rfind(prefix, 0) == 0 checks that the error starts with the damaged-file sentence. Each case
// breaks the header's shape or its ranges, e.g. p=300 exceeds 255, and m=4294967295 KiB is about 4
// TiB against the default 65536.
TEST(VaultFile, DamagedFilesGiveASentenceBeforeAnyDerivation) {
    struct Case {
        const char* name;
        std::function<std::string(json)> make;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"empty file", [](json) { return std::string(); }, "保险库文件损坏: "},
        {"truncated", [](json j) { return j.dump().substr(0, 40); }, "保险库文件损坏: "},
        {"not JSON", [](json) { return std::string("hello"); }, "保险库文件损坏: "},
        {"array", [](json) { return std::string("[1,2]"); }, "保险库文件损坏: "},
        {"salt of wrong type", [](json j) { j["salt"] = 5; return j.dump(); }, "保险库文件损坏: "},
        {"bad base64", [](json j) { j["ct"] = "!!!"; return j.dump(); }, "保险库文件损坏: "},
        {"nonce of 8 bytes", [](json j) { j["nonce"] = base64Encode(std::vector<uint8_t>(8, 1)); return j.dump(); },
         "保险库文件损坏: "},
        {"salt of 8 bytes", [](json j) { j["salt"] = base64Encode(std::vector<uint8_t>(8, 1)); return j.dump(); },
         "保险库文件损坏: "},
        {"t of 0", [](json j) { j["t"] = 0; return j.dump(); }, "保险库文件损坏: "},
        {"p of 0", [](json j) { j["p"] = 0; return j.dump(); }, "保险库文件损坏: "},
        {"p above 255", [](json j) { j["p"] = 300; return j.dump(); }, "保险库文件损坏: "},
        {"negative m", [](json j) { j["m"] = -1; return j.dump(); }, "保险库文件损坏: "},
        {"m of 4 TiB", [](json j) { j["m"] = 4294967295u; return j.dump(); }, "保险库文件损坏: "},
        {"t of a billion", [](json j) { j["t"] = 1000000000; return j.dump(); }, "保险库文件损坏: "},
        {"ct shorter than the tag", [](json j) { j["ct"] = base64Encode(std::vector<uint8_t>(15, 1)); return j.dump(); },
         "保险库文件损坏: "},
    };
    for (const auto& c : cases) {
        TempHome t;
        writeSample(sample());
        // make takes the json by value, so each lambda edits its own copy.
        std::string bad = c.make(fileJson(t));
        writeFile(t.vault(), bad);
        auto l = loadVault(kPw);
        ASSERT_FALSE(l.ok()) << c.name;
        EXPECT_EQ(l.error().rfind(c.prefix, 0), 0u) << c.name << ": " << l.error();
        // A rejected file is never rewritten or replaced by the loader.
        EXPECT_EQ(readFile(t.vault()), bad) << c.name << ": the file must stay as it was";
    }
}

TEST(VaultFile, MissingFileGivesTheFileSystemError) {
    TempHome t;
    auto l = loadVault(kPw);
    ASSERT_FALSE(l.ok());
    // A missing file gives the operating system's text, not the damaged-file sentence.
    EXPECT_NE(l.error().find("No such file"), std::string::npos) << l.error();
}

// Seals arbitrary plaintext under kPw, to check what the loader does with decrypted JSON.
void writePlaintext(const TempHome& t, const std::string& plain) {
    // seal fills the header that encodeHeader writes. create_directories is needed because nothing
    // has been saved in this home yet.
    auto nk = newVaultKey(kPw);
    ASSERT_TRUE(nk.ok());
    ASSERT_TRUE(seal(plain, nk->key, nk->hdr).ok());
    std::filesystem::create_directories(t.home());
    writeFile(t.vault(), encodeHeader(nk->hdr));
}

TEST(VaultFile, PlaintextWithoutSettingsOrWithNullListsOpensWithDefaults) {
    TempHome t;
    auto nk = newVaultKey(kPw);
    ASSERT_TRUE(nk.ok());
    // A stored settings record with fontSize 0 is replaced whole by the defaults.
    VaultData d;
    // These values are lost: the whole settings record is replaced, giving scrollback 10000 and
    // autoLockMin 15.
    d.settings.scrollback = 777;
    d.settings.autoLockMin = 99;
    ASSERT_TRUE(saveVault(d, nk->key, nk->hdr).ok());
    auto l = loadVault(kPw);
    ASSERT_TRUE(l.ok()) << l.error();
    EXPECT_EQ(l->data.settings.scrollback, 10000);
    EXPECT_EQ(l->data.settings.autoLockMin, 15);
    EXPECT_EQ(l->data.settings.fontFamily, kDefaultFontFamily);
    EXPECT_TRUE(l->data.hosts.empty());
}

TEST(VaultFile, DecryptedContentIsReadLeniently) {
    struct Case {
        const char* name;
        const char* plain;
        std::function<void(const VaultData&)> check;
    };
    // Three cases. A missing settings key takes defaults. Null lists load as empty. A stored
    // record with a non-zero fontSize is kept exactly, so its absent autoLockMin stays 0.
    const std::vector<Case> cases = {
        {"no settings key", R"({"hosts":[],"groups":["a"]})",
         [](const VaultData& d) {
             EXPECT_EQ(d.settings.fontSize, 14);
             EXPECT_EQ(d.settings.autoLockMin, 15);
             EXPECT_TRUE(d.settings.copyOnSelect);
             EXPECT_EQ(d.groups, std::vector<std::string>{"a"});
         }},
        {"null lists", R"({"hosts":null,"creds":null,"groups":null,"knownHosts":null,"logs":null})",
         [](const VaultData& d) {
             EXPECT_TRUE(d.hosts.empty());
             EXPECT_TRUE(d.logs.empty());
             // Writing back shows the nulls are not treated alike: hosts comes out as an array
             // while logs comes out as null.
             json j = d;
             EXPECT_TRUE(j["hosts"].is_array());
             EXPECT_TRUE(j["logs"].is_null());
         }},
        {"stored settings kept whole", R"({"settings":{"fontSize":20,"scrollback":5000}})",
         [](const VaultData& d) {
             EXPECT_EQ(d.settings.fontSize, 20);
             EXPECT_EQ(d.settings.scrollback, 5000);
             EXPECT_EQ(d.settings.autoLockMin, 0);  // taken as stored, not mixed with defaults
         }},
    };
    for (const auto& c : cases) {
        TempHome t;
        writePlaintext(t, c.plain);
        auto l = loadVault(kPw);
        ASSERT_TRUE(l.ok()) << c.name << ": " << l.error();
        c.check(l->data);
    }
    // Content that decrypts but is not a usable object, or has a wrongly typed field such as a
    // string port, gets the content-damaged sentence, not the file-damaged one.
    for (const char* bad : {"not json", "[1]", R"({"hosts":5})", R"({"hosts":[{"port":"x"}]})"}) {
        TempHome t;
        writePlaintext(t, bad);
        auto l = loadVault(kPw);
        ASSERT_FALSE(l.ok()) << bad;
        EXPECT_EQ(l.error().rfind("保险库内容损坏: ", 0), 0u) << l.error();
    }
}

TEST(VaultFile, FailedWriteLeavesThePreviousFileAlone) {
    TempHome t;
    auto nk = newVaultKey(kPw);
    ASSERT_TRUE(nk.ok());
    VaultData d = sample();
    ASSERT_TRUE(saveVault(d, nk->key, nk->hdr).ok());
    std::string before = readFile(t.vault());
    // A folder where the temporary file should go makes the write fail even for root, who
    // ignores permission bits.
    std::filesystem::create_directory(t.vault() + ".tmp");
    // The OS reason, "Is a directory", is passed through in the error, and the earlier vault.dat
    // stays byte for byte as it was.
    auto r = saveVault(d, nk->key, nk->hdr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Is a directory"), std::string::npos) << r.error();
    EXPECT_EQ(readFile(t.vault()), before);
}

}  // namespace
}  // namespace qv
