// Credentials through the operations: saving (checks, key repair, kind changes), listing with use
// counts, deleting, generating and exporting keys. Exported files are checked with ssh-keygen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "app/app.h"
#include "app/bridge.h"
#include "keys/keys.h"
#include "support/temp_home.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kMaster = "master-pass-1";

// Only the save dialog is used here; it records its options and answers the chosen path.
class SaveShell : public Shell {
public:
    DialogOptions asked;
    int dialogs = 0;
    Result<std::string> answer = std::string();

    void emit(const std::string&, const json&) override {}
    void onFileDrop(DropHandler) override {}
    Result<std::string> openFile(const DialogOptions&) override { return err("unused"); }
    Result<std::vector<std::string>> openFiles(const DialogOptions&) override { return err("unused"); }
    Result<std::string> openDir(const DialogOptions&) override { return err("unused"); }
    Result<std::string> saveFile(const DialogOptions& o) override {
        asked = o;
        ++dialogs;
        return answer;
    }
    Result<void> setClipboard(const std::string&) override { return err("unused"); }
    Result<std::string> clipboard() override { return err("unused"); }
    void openURL(const std::string&) override {}
};

// Standard output of a command run without a shell; empty when it fails.
std::string output(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    FILE* p = popen((cmd + "2>/dev/null").c_str(), "r");
    if (p == nullptr) return {};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

std::string encryptedKey(const std::string& pass) {
    ssh_key k = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k), SSH_OK);
    char* b64 = nullptr;
    EXPECT_EQ(ssh_pki_export_privkey_base64(k, pass.c_str(), nullptr, nullptr, &b64), SSH_OK);
    std::string out = b64;
    ssh_string_free_char(b64);
    ssh_key_free(k);
    return out;
}

struct CredsTest : ::testing::Test {
    qvtest::TempHome home;
    SaveShell shell;
    App app;

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        app.clock = [] { return int64_t{1741996800}; };  // 2025-03-15 00:00 UTC
        app.startup(&shell);
        ASSERT_TRUE(app.InitVault(kMaster).ok());
    }

    static CredInput keyInput(const std::string& name, const std::string& key, const std::string& pass = "") {
        CredInput in;
        in.name = name;
        in.kind = "key";
        in.privateKey = key;
        in.passphrase = pass;
        return in;
    }
    static CredInput pwInput(const std::string& name, const std::string& pw, const std::string& id = "") {
        CredInput in;
        in.id = id;
        in.name = name;
        in.kind = "password";
        in.password = pw;
        return in;
    }
    // The stored record itself (tests look inside; the page never can).
    Cred stored(const std::string& id) {
        std::lock_guard lk(app.mu);
        for (const auto& c : app.data->creds)
            if (c->id == id) return *c;
        ADD_FAILURE() << "no credential " << id;
        return {};
    }
    std::string newKey(const std::string& comment = "k") { return generateEd25519(comment).value(); }
    Host hostUsing(const std::string& name, const std::string& credId) {
        Host h;
        h.name = name;
        h.addr = "10.0.0.1";
        h.user = "root";
        h.credId = credId;
        return app.SaveHost(h).value();
    }
};

TEST_F(CredsTest, SaveCredChecksInOrder) {
    std::string key = newKey();
    struct Case {
        const char* name;
        CredInput in;
        const char* want;
    } cases[] = {
        {"blank name", pwInput(" \t ", "pw"), "凭据名称必填"},
        {"pasted key as name", pwInput("-----BEGIN OPENSSH PRIVATE KEY-----", "pw"),
         "名称里粘的是私钥内容，名称请写个好记的名字（如 43-root），私钥贴到下面的「私钥」框"},
        {"name holding PRIVATE KEY", pwInput("my PRIVATE KEY", "pw"),
         "名称里粘的是私钥内容，名称请写个好记的名字（如 43-root），私钥贴到下面的「私钥」框"},
        {"unknown id", pwInput("n", "pw", "0123456789abcdef"), "凭据不存在"},
        {"kind with capital", CredInput{"", "n", "Key", key, "", ""}, "类型只能是 key 或 password"},
        {"other kind", CredInput{"", "n", "", "", "", "pw"}, "类型只能是 key 或 password"},
        {"key without key", keyInput("n", ""), "请粘贴或导入私钥"},
        {"password without password", pwInput("n", ""), "密码不能为空"},
        {"public key line", keyInput("n", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 x"),
         "这是【公钥】（一行 ssh-xxx 开头），客户端要用的是【私钥】：以 -----BEGIN ... PRIVATE KEY----- 开头的多行内容"},
    };
    for (const auto& c : cases) {
        auto r = app.SaveCred(c.in);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
    EXPECT_TRUE(app.ListCreds().value().empty());
}

TEST_F(CredsTest, NameChecksComeBeforeTheLock) {
    app.Lock();
    EXPECT_EQ(app.SaveCred(pwInput("  ", "pw")).error(), "凭据名称必填");
    EXPECT_THAT(app.SaveCred(pwInput("-----x", "pw")).error(), StartsWith("名称里粘的是私钥内容"));
    EXPECT_EQ(app.SaveCred(pwInput("n", "pw")).error(), "已锁定，请先解锁");
    EXPECT_EQ(app.ListCreds().error(), "已锁定，请先解锁");
    EXPECT_EQ(app.DeleteCred("x").error(), "已锁定，请先解锁");
    EXPECT_EQ(app.GenerateKey("n").error(), "已锁定，请先解锁");
    EXPECT_EQ(app.ExportPrivateKey("x", kMaster).error(), "已锁定，请先解锁");
}

TEST_F(CredsTest, PastedKeyIsRepairedDescribedAndKeptOutOfTheView) {
    std::string key = newKey();
    std::string oneLine = key;
    for (char& c : oneLine)
        if (c == '\n') c = ' ';
    auto v = app.SaveCred(keyInput("  43 root  ", "\r\n" + oneLine));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->name, "43 root");
    EXPECT_EQ(v->kind, "key");
    EXPECT_EQ(v->keyType, "ssh-ed25519");
    EXPECT_THAT(v->finger, StartsWith("SHA256:"));
    EXPECT_THAT(v->publicKey, StartsWith("ssh-ed25519 AAAA"));
    EXPECT_THAT(v->publicKey, EndsWith(" 43-root"));
    EXPECT_FALSE(v->hasPass);
    EXPECT_EQ(v->created, 0);
    EXPECT_EQ(v->usedBy, 0);
    EXPECT_EQ(v->id.size(), 16u);

    Cred c = stored(v->id);
    EXPECT_EQ(c.privateKey, normalizeKeyText(oneLine));
    EXPECT_EQ(c.created, 1741996800);
    EXPECT_EQ(c.password, "");

    auto list = app.ListCreds().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].created, 1741996800);
    json j = list;
    std::string dump = j.dump();
    EXPECT_THAT(dump, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(dump, Not(HasSubstr("privateKey")));
}

TEST_F(CredsTest, ProtectedKeyNeedsItsPassphrase) {
    std::string key = encryptedKey("open sesame");
    EXPECT_EQ(app.SaveCred(keyInput("k", key)).error(), "这个私钥有保护密码（passphrase），请填写");
    EXPECT_EQ(app.SaveCred(keyInput("k", key, "open sesam")).error(), "私钥保护密码不对");
    auto v = app.SaveCred(keyInput("k", key, "open sesame"));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(stored(v->id).passphrase, "open sesame");
    EXPECT_TRUE(app.ListCreds().value().at(0).hasPass);
}

TEST_F(CredsTest, EditingKeepsOrReplacesTheStoredKey) {
    std::string key = encryptedKey("first pass");
    auto v = app.SaveCred(keyInput("old", key, "first pass"));
    ASSERT_TRUE(v.ok());
    std::string id = v->id;
    Cred before = stored(id);

    // Nothing new: the stored key and passphrase stay; the public line takes the new name.
    CredInput in = keyInput("new name", "");
    in.id = id;
    auto r = app.SaveCred(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->finger, before.finger);
    EXPECT_THAT(r->publicKey, EndsWith(" new-name"));
    Cred after = stored(id);
    EXPECT_EQ(after.privateKey, before.privateKey);
    EXPECT_EQ(after.passphrase, "first pass");
    EXPECT_EQ(after.created, before.created);

    // Only a passphrase, and a wrong one: the call fails and nothing changes.
    in.passphrase = "other pass";
    EXPECT_EQ(app.SaveCred(in).error(), "私钥保护密码不对");
    EXPECT_EQ(stored(id).passphrase, "first pass");
    EXPECT_EQ(stored(id).name, "new name");

    // A new key with an empty passphrase clears the stored passphrase.
    std::string plain = newKey();
    in.privateKey = plain;
    in.passphrase = "";
    r = app.SaveCred(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->finger, before.finger);
    EXPECT_EQ(stored(id).passphrase, "");
    EXPECT_EQ(stored(id).privateKey, plain);
}

TEST_F(CredsTest, ChangingKindKeepsIdAndDropsTheOtherKindsFields) {
    auto v = app.SaveCred(keyInput("k", encryptedKey("pass phrase"), "pass phrase"));
    ASSERT_TRUE(v.ok());
    Host h = hostUsing("web", v->id);

    auto p = app.SaveCred(pwInput("k", "hunter2", v->id));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->id, v->id);
    Cred c = stored(v->id);
    EXPECT_EQ(c.kind, "password");
    EXPECT_EQ(c.password, "hunter2");
    EXPECT_EQ(c.privateKey, "");
    EXPECT_EQ(c.passphrase, "");
    EXPECT_EQ(c.publicKey, "");
    EXPECT_EQ(c.keyType, "");
    EXPECT_EQ(c.finger, "");
    auto view = app.ListCreds().value().at(0);
    EXPECT_EQ(view.publicKey, "");
    EXPECT_EQ(view.keyType, "");
    EXPECT_EQ(view.finger, "");
    EXPECT_FALSE(view.hasPass);
    EXPECT_EQ(view.usedBy, 1);

    // An empty password keeps the stored one.
    ASSERT_TRUE(app.SaveCred(pwInput("renamed", "", v->id)).ok());
    EXPECT_EQ(stored(v->id).password, "hunter2");

    // Back to a key: the password goes.
    CredInput in = keyInput("k", newKey());
    in.id = v->id;
    ASSERT_TRUE(app.SaveCred(in).ok());
    EXPECT_EQ(stored(v->id).password, "");
    EXPECT_EQ(stored(v->id).created, c.created);
}

TEST_F(CredsTest, UseCountsAndDeletion) {
    std::string a = app.SaveCred(pwInput("a", "pw")).value().id;
    std::string b = app.SaveCred(pwInput("b", "pw")).value().id;
    std::string c = app.SaveCred(pwInput("c", "pw")).value().id;
    hostUsing("first host", b);
    hostUsing("second host", b);

    auto list = app.ListCreds().value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].usedBy, 0);
    EXPECT_EQ(list[1].usedBy, 2);
    EXPECT_EQ(list[2].usedBy, 0);

    EXPECT_EQ(app.DeleteCred(b).error(), "还有主机在用这个凭据（first host），先改掉再删");
    EXPECT_EQ(app.DeleteCred("0000000000000000").error(), "凭据不存在");
    ASSERT_TRUE(app.DeleteCred(a).ok());
    list = app.ListCreds().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, b);
    EXPECT_EQ(list[1].id, c);

    // Deleting is written to the file at once.
    App other;
    ASSERT_TRUE(other.Unlock(kMaster).ok());
    EXPECT_EQ(other.ListCreds().value().size(), 2u);
}

TEST_F(CredsTest, GeneratedKeyIsNamedByDateWhenUnnamed) {
    auto v = app.GenerateKey("   ");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->name, "ed25519-20250315");
    EXPECT_EQ(v->keyType, "ssh-ed25519");
    EXPECT_THAT(v->publicKey, EndsWith(" ed25519-20250315"));
    EXPECT_FALSE(app.ListCreds().value().at(0).hasPass);

    auto named = app.GenerateKey(" 生产 服务器 ");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->name, "生产 服务器");
    EXPECT_THAT(named->publicKey, EndsWith(" ------"));
    EXPECT_THAT(app.GenerateKey("-----BEGIN x").error(), StartsWith("名称里粘的是私钥内容"));
}

TEST_F(CredsTest, ExportWritesAnOwnerOnlyFileThatSshKeygenReads) {
    auto v = app.GenerateKey("ops 主机");
    ASSERT_TRUE(v.ok());
    std::string path = (home.root() / "exported").string();
    // An existing file readable by everyone is replaced and loses its wide mode.
    qvtest::writeFile(path, std::string(10000, 'x'));
    fs::permissions(path, fs::perms::all);
    shell.answer = path;

    auto r = app.ExportPrivateKey(v->id, kMaster);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), path);
    EXPECT_EQ(shell.asked.defaultName, "ops---_id");
    EXPECT_EQ(shell.asked.title, "导出私钥（请妥善保管）");

    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qvtest::readFile(path), stored(v->id).privateKey);
    std::string pub = output({"ssh-keygen", "-y", "-f", path});
    ASSERT_FALSE(pub.empty()) << "ssh-keygen refused the exported key";
    // ssh-keygen gives type, Base64 and the comment inside the key; the credential's line has the
    // same type and Base64.
    std::string credLine = v->publicKey;
    std::string typeAndKey = credLine.substr(0, credLine.rfind(' '));
    EXPECT_THAT(pub, StartsWith(typeAndKey + " "));

    auto logs = app.ListLogs("", 0).value();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].action, "导出私钥");
    EXPECT_EQ(logs[0].host, "ops 主机");
    EXPECT_EQ(logs[0].addr, "");
    EXPECT_EQ(logs[0].detail, path);
    EXPECT_TRUE(logs[0].ok);
}

TEST_F(CredsTest, ExportRefusalsAndCancel) {
    std::string keyId = app.GenerateKey("k").value().id;
    std::string pwId = app.SaveCred(pwInput("p", "pw")).value().id;

    EXPECT_EQ(app.ExportPrivateKey(keyId, "wrong-master").error(), "主密码错误");
    EXPECT_EQ(app.ExportPrivateKey(pwId, kMaster).error(), "不是密钥类凭据");
    EXPECT_EQ(app.ExportPrivateKey("0000000000000000", kMaster).error(), "不是密钥类凭据");
    EXPECT_EQ(shell.dialogs, 0);
    {
        std::lock_guard lk(app.mu);
        EXPECT_EQ(app.failCnt, 0);  // an export's wrong master does not count toward the back-off
    }

    shell.answer = std::string();
    auto r = app.ExportPrivateKey(keyId, kMaster);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "");
    shell.answer = err("对话框打不开");
    EXPECT_EQ(app.ExportPrivateKey(keyId, kMaster).error(), "对话框打不开");
    shell.answer = (home.root() / "no-such-dir" / "id").string();
    EXPECT_THAT(app.ExportPrivateKey(keyId, kMaster).error(), StartsWith("无法写入文件: "));
    EXPECT_TRUE(app.ListLogs("", 0).value().empty());
}

TEST_F(CredsTest, SecretsNeverReachTheLog) {
    std::string key = encryptedKey("pass-for-log");
    auto v = app.SaveCred(keyInput("k", key, "pass-for-log"));
    ASSERT_TRUE(v.ok());
    shell.answer = (home.root() / "id").string();
    ASSERT_TRUE(app.ExportPrivateKey(v->id, kMaster).ok());
    json logs = app.ListLogs("", 0).value();
    std::string dump = logs.dump();
    EXPECT_THAT(dump, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(dump, Not(HasSubstr("pass-for-log")));
}

TEST_F(CredsTest, OperationsThroughTheBridge) {
    std::string key = newKey();
    auto saved = invoke(app, "SaveCred", json::array({{{"name", "web"}, {"kind", "key"}, {"privateKey", key}}}));
    ASSERT_TRUE(saved.ok()) << saved.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved->items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "kind", "publicKey", "keyType", "finger", "hasPass",
                                             "created", "usedBy"));
    std::string id = (*saved)["id"].get<std::string>();

    auto gen = invoke(app, "GenerateKey", json::array({""}));
    ASSERT_TRUE(gen.ok()) << gen.error();
    EXPECT_EQ((*gen)["name"], "ed25519-20250315");

    auto list = invoke(app, "ListCreds", json::array());
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], id);
    EXPECT_THAT(list->dump(), Not(HasSubstr("PRIVATE")));

    auto bad = invoke(app, "SaveCred", json::array({{{"name", "x"}, {"kind", "key"}, {"privateKey", "ssh-rsa AAAA"}}}));
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error(), StartsWith("这是【公钥】"));

    shell.answer = (home.root() / "bridge_id").string();
    auto exported = invoke(app, "ExportPrivateKey", json::array({id, kMaster}));
    ASSERT_TRUE(exported.ok()) << exported.error();
    EXPECT_EQ(*exported, shell.answer.value());
    EXPECT_EQ(qvtest::readFile(shell.answer.value()), normalizeKeyText(key));

    EXPECT_TRUE(invoke(app, "DeleteCred", json::array({id})).ok());
    EXPECT_EQ(invoke(app, "ListCreds", json::array())->size(), 1u);
}

}  // namespace
}  // namespace qv
