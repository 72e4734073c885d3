// Pickers, the remembered folder, clipboard and web addresses, through a recording shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/bridge.h"
#include "app/desktop.h"
#include "support/temp_home.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Stands in for the desktop toolkit: records every request and answers what the test chose.
class FakeShell : public Shell {
public:
    struct Call {
        std::string kind;  // "openFile", "openFiles", "openDir", "saveFile"
        DialogOptions opts;
    };
    std::vector<Call> calls;
    std::vector<std::string> opened;  // addresses handed to openURL
    Result<std::string> pathAnswer = std::string();
    Result<std::vector<std::string>> pathsAnswer = std::vector<std::string>();
    std::string clip;
    Result<void> clipError;

    void emit(const std::string&, const json&) override {}
    void onFileDrop(DropHandler) override {}
    Result<std::string> openFile(const DialogOptions& o) override {
        calls.push_back({"openFile", o});
        return pathAnswer;
    }
    Result<std::vector<std::string>> openFiles(const DialogOptions& o) override {
        calls.push_back({"openFiles", o});
        return pathsAnswer;
    }
    Result<std::string> openDir(const DialogOptions& o) override {
        calls.push_back({"openDir", o});
        return pathAnswer;
    }
    Result<std::string> saveFile(const DialogOptions& o) override {
        calls.push_back({"saveFile", o});
        return pathAnswer;
    }
    Result<void> setClipboard(const std::string& text) override {
        if (!clipError) return clipError;
        clip = text;
        return {};
    }
    Result<std::string> clipboard() override {
        if (!clipError) return err(clipError.error());
        return clip;
    }
    void openURL(const std::string& url) override { opened.push_back(url); }

    const DialogOptions& last() const { return calls.back().opts; }
};

struct DesktopTest : ::testing::Test {
    qvtest::TempHome home;
    FakeShell shell;
    App app;
    std::string savedHome;
    fs::path root, user;  // a folder tree for the dialogs, and the user's home folder

    void SetUp() override {
        if (const char* h = std::getenv("HOME")) savedHome = h;
        root = home.root() / "files";
        user = home.root() / "home";
        fs::create_directories(root / "a" / "b");
        fs::create_directories(user);
        setenv("HOME", user.c_str(), 1);
        app.saveDelay = std::chrono::milliseconds(20);
        app.startup(&shell);
        ASSERT_TRUE(app.InitVault("master-pass-1").ok());
    }
    void TearDown() override {
        if (savedHome.empty()) {
            unsetenv("HOME");
        } else {
            setenv("HOME", savedHome.c_str(), 1);
        }
    }

    std::string remembered() { return app.GetSettings().value().lastLocalDir; }
    std::string dir(const fs::path& p) { return p.string(); }
};

TEST_F(DesktopTest, PickersAskWithTheirTitlesAndOptions) {
    (void)app.PickUploadFiles();
    (void)app.PickUploadDir();
    (void)app.PickLocalDir();
    (void)app.PickKeyFile();
    (void)saveDialog(app, "x_id", "导出私钥（请妥善保管）");
    ASSERT_EQ(shell.calls.size(), 5u);
    struct Want {
        const char* kind;
        const char* title;
        bool createDir, hidden;
        std::size_t filters;
    } want[] = {
        {"openFiles", "选择要上传的文件", false, false, 0},
        {"openDir", "选择要上传的文件夹", false, false, 0},
        {"openDir", "下载到哪个文件夹", true, false, 0},
        {"openFile", "选择私钥文件", false, true, 1},
        {"saveFile", "导出私钥（请妥善保管）", false, false, 0},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& c = shell.calls[i];
        EXPECT_EQ(c.kind, want[i].kind) << i;
        EXPECT_EQ(c.opts.title, want[i].title) << i;
        EXPECT_EQ(c.opts.allowCreateDir, want[i].createDir) << i;
        EXPECT_EQ(c.opts.showHidden, want[i].hidden) << i;
        EXPECT_EQ(c.opts.filters.size(), want[i].filters) << i;
    }
    EXPECT_EQ(shell.calls[3].opts.filters[0].name, "所有文件 (*.*)");
    EXPECT_EQ(shell.calls[3].opts.filters[0].pattern, "*.*");
    EXPECT_EQ(shell.calls[4].opts.defaultName, "x_id");
}

TEST_F(DesktopTest, CancelledPickersGiveEmptyAndRememberNothing) {
    app.rememberDir(dir(root));
    EXPECT_TRUE(app.PickUploadFiles().value().empty());
    EXPECT_EQ(app.PickUploadDir().value(), "");
    EXPECT_EQ(app.PickLocalDir().value(), "");
    EXPECT_EQ(app.PickKeyFile().value(), "");
    EXPECT_EQ(saveDialog(app, "k_id", "t").value(), "");
    EXPECT_EQ(remembered(), dir(root));
}

TEST_F(DesktopTest, ChosenFolderIsWhereTheNextPickersOpen) {
    // A download folder is remembered itself.
    shell.pathAnswer = dir(root / "a" / "b");
    ASSERT_EQ(app.PickLocalDir().value(), dir(root / "a" / "b"));
    EXPECT_EQ(remembered(), dir(root / "a" / "b"));
    shell.pathAnswer = std::string();
    (void)app.PickUploadFiles();
    EXPECT_EQ(shell.last().startDir, dir(root / "a" / "b"));
    (void)app.PickUploadDir();
    EXPECT_EQ(shell.last().startDir, dir(root / "a" / "b"));
    (void)saveDialog(app, "k_id", "t");
    EXPECT_EQ(shell.last().startDir, dir(root / "a" / "b"));

    // An uploaded folder remembers its parent.
    shell.pathAnswer = dir(root / "a" / "b");
    (void)app.PickUploadDir();
    EXPECT_EQ(remembered(), dir(root / "a"));
    shell.pathAnswer = dir(root / "a" / "b") + "/";
    (void)app.PickUploadDir();
    EXPECT_EQ(remembered(), dir(root / "a"));

    // Uploaded files remember the folder of the first one.
    shell.pathsAnswer = std::vector<std::string>{dir(root / "a" / "b" / "one.txt"), dir(root / "two.txt")};
    EXPECT_THAT(app.PickUploadFiles().value(), ElementsAre(dir(root / "a" / "b" / "one.txt"), dir(root / "two.txt")));
    EXPECT_EQ(remembered(), dir(root / "a" / "b"));
    shell.pathAnswer = std::string();
    (void)app.PickLocalDir();
    EXPECT_EQ(shell.last().startDir, dir(root / "a" / "b"));
}

TEST_F(DesktopTest, RememberedFolderIsSavedWithTheVault) {
    shell.pathAnswer = dir(root);
    ASSERT_TRUE(app.PickLocalDir().ok());
    // The delayed save writes it; a second process sees it after unlocking.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
        App other;
        ASSERT_TRUE(other.Unlock("master-pass-1").ok());
        seen = other.GetSettings().value().lastLocalDir;
        if (seen == dir(root)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, dir(root));
}

TEST_F(DesktopTest, VanishedRememberedFolderIsIgnored) {
    fs::create_directories(root / "gone");
    app.rememberDir(dir(root / "gone"));
    fs::remove(root / "gone");
    (void)app.PickLocalDir();
    EXPECT_EQ(shell.last().startDir, "");
    // A file is not a folder either.
    qvtest::writeFile(dir(root / "file"), "x");
    app.rememberDir(dir(root / "file"));
    EXPECT_EQ(app.lastDir(), "");
    // A link to a folder is followed.
    fs::create_directory_symlink(root / "a", root / "link");
    app.rememberDir(dir(root / "link"));
    EXPECT_EQ(app.lastDir(), dir(root / "link"));
}

TEST_F(DesktopTest, LockedVaultOpensInShellDefaultAndRemembersNothing) {
    app.rememberDir(dir(root));
    app.Lock();
    shell.pathAnswer = dir(root / "a");
    EXPECT_EQ(app.PickLocalDir().value(), dir(root / "a"));
    EXPECT_EQ(shell.last().startDir, "");
    (void)app.PickUploadDir();
    EXPECT_EQ(shell.last().startDir, "");
    ASSERT_TRUE(app.Unlock("master-pass-1").ok());
    EXPECT_EQ(remembered(), dir(root));
}

TEST_F(DesktopTest, KeyFilePickerPrefersTheSshFolder) {
    app.rememberDir(dir(root));
    auto startOf = [&] {
        (void)app.PickKeyFile();
        return shell.last().startDir;
    };
    EXPECT_EQ(startOf(), dir(root));  // no ~/.ssh: the remembered folder
    fs::create_directories(user / ".ssh");
    EXPECT_EQ(startOf(), dir(user / ".ssh"));
    fs::remove(user / ".ssh");
    fs::remove(root / "a" / "b");
    fs::remove(root / "a");
    fs::remove(root);
    EXPECT_EQ(startOf(), dir(user));  // no remembered folder and no Desktop: home
    fs::create_directories(user / "Desktop");
    EXPECT_EQ(startOf(), dir(user / "Desktop"));
    // Choosing a key file remembers nothing.
    qvtest::writeFile(dir(user / "Desktop" / "id"), "key");
    shell.pathAnswer = dir(user / "Desktop" / "id");
    EXPECT_EQ(app.PickKeyFile().value(), "key");
    EXPECT_EQ(remembered(), dir(root));
}

TEST_F(DesktopTest, KeyFileIsReadWholeUpTo64KiB) {
    std::string exact(65536, 'k');
    exact[0] = '\0';  // bytes come back unchanged, NUL included
    exact[1] = '\xff';
    qvtest::writeFile(dir(root / "exact"), exact);
    qvtest::writeFile(dir(root / "over"), exact + "x");
    qvtest::writeFile(dir(root / "empty"), "");
    shell.pathAnswer = dir(root / "exact");
    EXPECT_EQ(app.PickKeyFile().value(), exact);
    shell.pathAnswer = dir(root / "over");
    EXPECT_EQ(app.PickKeyFile().error(), "文件太大，不像私钥");
    shell.pathAnswer = dir(root / "empty");
    EXPECT_EQ(app.PickKeyFile().value(), "");
}

TEST_F(DesktopTest, KeyFileFailuresAreSentences) {
    shell.pathAnswer = dir(root / "missing");
    auto r = app.PickKeyFile();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::HasSubstr("No such file"));

    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    shell.pathAnswer = dir(root / "fifo");
    EXPECT_EQ(app.PickKeyFile().error(), "这不是普通文件，不像私钥");  // and does not hang
    shell.pathAnswer = std::string("/dev/zero");
    EXPECT_EQ(app.PickKeyFile().error(), "这不是普通文件，不像私钥");

    if (geteuid() != 0) {  // root reads any file
        qvtest::writeFile(dir(root / "secret"), "x");
        fs::permissions(root / "secret", fs::perms::none);
        shell.pathAnswer = dir(root / "secret");
        EXPECT_THAT(app.PickKeyFile().error(), ::testing::HasSubstr("Permission denied"));
    }

    shell.pathAnswer = err("对话框打不开");
    EXPECT_EQ(app.PickKeyFile().error(), "对话框打不开");
}

TEST_F(DesktopTest, DialogErrorsPassThroughUnchanged) {
    shell.pathAnswer = err("对话框打不开");
    shell.pathsAnswer = err("对话框打不开");
    EXPECT_EQ(app.PickUploadFiles().error(), "对话框打不开");
    EXPECT_EQ(app.PickUploadDir().error(), "对话框打不开");
    EXPECT_EQ(app.PickLocalDir().error(), "对话框打不开");
    EXPECT_EQ(saveDialog(app, "k_id", "t").error(), "对话框打不开");
}

TEST_F(DesktopTest, ClipboardTextBothWays) {
    ASSERT_TRUE(app.CopyText("中文 text\n").ok());
    EXPECT_EQ(shell.clip, "中文 text\n");
    EXPECT_EQ(app.PasteText().value(), "中文 text\n");
    shell.clipError = err("剪贴板不可用");
    EXPECT_EQ(app.CopyText("x").error(), "剪贴板不可用");
    EXPECT_EQ(app.PasteText().error(), "剪贴板不可用");
}

TEST_F(DesktopTest, OpenUrlOnlyForLowerCaseWebSchemes) {
    for (const char* url : {"http://example.com/", "https://example.com/a?b=c", "https://"}) app.OpenURL(url);
    for (const char* url : {"HTTP://example.com", "Https://example.com", "ftp://example.com", "file:///etc/passwd",
                            "javascript:alert(1)", "", " https://example.com", "httpx://a", "http:/x"})
        app.OpenURL(url);
    EXPECT_THAT(shell.opened, ElementsAre("http://example.com/", "https://example.com/a?b=c", "https://"));
}

TEST_F(DesktopTest, OperationsThroughTheBridge) {
    auto call = [&](const char* op, const json& args) {
        auto r = invoke(app, op, args);
        EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : json();
    };
    qvtest::writeFile(dir(root / "id"), "key text\n");
    shell.pathAnswer = dir(root / "id");
    auto key = invoke(app, "PickKeyFile", json::array());
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(*key, "key text\n");

    shell.pathAnswer = dir(root / "a");
    EXPECT_EQ(call("PickLocalDir", json::array()), dir(root / "a"));
    EXPECT_EQ(call("PickUploadDir", json::array()), dir(root / "a"));
    shell.pathsAnswer = std::vector<std::string>{dir(root / "a" / "f")};
    EXPECT_EQ(call("PickUploadFiles", json::array()), json::array({dir(root / "a" / "f")}));
    shell.pathsAnswer = std::vector<std::string>{};
    EXPECT_EQ(call("PickUploadFiles", json::array()), json::array());

    EXPECT_TRUE(invoke(app, "CopyText", json::array({"复制"})).ok());
    EXPECT_EQ(call("PasteText", json::array()), "复制");
    auto opened = invoke(app, "OpenURL", json::array({"https://example.com"}));
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->is_null());
    EXPECT_TRUE(invoke(app, "OpenURL", json::array({"file:///etc/passwd"})).ok());
    EXPECT_THAT(shell.opened, ElementsAre("https://example.com"));
}

TEST(DesktopWithoutShell, ServicesAnswerASentence) {
    qvtest::TempHome home;
    App app;
    EXPECT_FALSE(app.PickUploadFiles().ok());
    EXPECT_FALSE(app.PickUploadDir().ok());
    EXPECT_FALSE(app.PickLocalDir().ok());
    EXPECT_FALSE(app.PickKeyFile().ok());
    EXPECT_FALSE(app.PasteText().ok());
    EXPECT_FALSE(app.CopyText("x").ok());
    EXPECT_FALSE(saveDialog(app, "a", "b").ok());
    EXPECT_EQ(app.PickKeyFile().error(), "当前环境没有桌面窗口，无法打开对话框");
    app.OpenURL("https://example.com");  // nothing to hand it to, and no crash
}

TEST(FirstDir, GivesTheFirstExistingFolder) {
    qvtest::TempHome home;
    fs::create_directories(home.root() / "x");
    qvtest::writeFile((home.root() / "f").string(), "");
    std::string x = (home.root() / "x").string();
    EXPECT_EQ(firstDir({"", (home.root() / "nope").string(), (home.root() / "f").string(), x, "/"}), x);
    EXPECT_EQ(firstDir({"", (home.root() / "nope").string()}), "");
    EXPECT_EQ(firstDir({}), "");
}

}  // namespace
}  // namespace qv
