// Native pickers, the save dialog, clipboard text and web addresses, all through the shell. The
// pickers open in the local folder the user last chose, remembered in the vault's settings.
#include "app/desktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/app.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// A key file is a few kilobytes; anything larger is not one, and the limit keeps a wrong pick
// (a disk image, /dev/zero) from being read into memory.
constexpr std::size_t kMaxKeyFile = 65536;

const char* const kErrNoShell = "当前环境没有桌面窗口，无法打开对话框";

bool isDir(const std::string& p) {
    if (p.empty()) return false;
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    struct passwd pw{};
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr)
        return res->pw_dir;
    return {};
}

// The folder that holds `p` (a file or a folder), ignoring a trailing separator.
std::string parentOf(const std::string& p) {
    fs::path path(p);
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path.parent_path().string();
}

Error ioError(int e) { return err("无法读取文件: " + std::string(std::strerror(e))); }

}  // namespace

std::string firstDir(const std::vector<std::string>& dirs) {
    for (const auto& d : dirs)
        if (isDir(d)) return d;
    return {};
}

std::string App::lastDir() {
    std::lock_guard lk(mu);
    if (!data) return {};
    const std::string& d = data->settings.lastLocalDir;
    return isDir(d) ? d : std::string();
}

void App::rememberDir(const std::string& dir) {
    std::lock_guard lk(mu);
    if (!data || dir.empty()) return;
    data->settings.lastLocalDir = dir;
    saveLater();
}

Result<std::string> saveDialog(App& app, const std::string& defaultName, const std::string& title) {
    if (app.ctx == nullptr) return err(kErrNoShell);
    DialogOptions o;
    o.title = title;
    o.startDir = app.lastDir();
    o.defaultName = defaultName;
    return app.ctx->saveFile(o);
}

Result<std::vector<std::string>> App::PickUploadFiles() {
    if (ctx == nullptr) return err(kErrNoShell);
    DialogOptions o;
    o.title = "选择要上传的文件";
    o.startDir = lastDir();
    auto r = ctx->openFiles(o);
    if (r && !r->empty()) rememberDir(parentOf(r->front()));
    return r;
}

Result<std::string> App::PickUploadDir() {
    if (ctx == nullptr) return err(kErrNoShell);
    DialogOptions o;
    o.title = "选择要上传的文件夹";
    o.startDir = lastDir();
    auto r = ctx->openDir(o);
    if (r && !r->empty()) rememberDir(parentOf(*r));
    return r;
}

Result<std::string> App::PickLocalDir() {
    if (ctx == nullptr) return err(kErrNoShell);
    DialogOptions o;
    o.title = "下载到哪个文件夹";
    o.startDir = lastDir();
    o.allowCreateDir = true;
    auto r = ctx->openDir(o);
    if (r && !r->empty()) rememberDir(*r);
    return r;
}

Result<std::string> App::PickKeyFile() {
    if (ctx == nullptr) return err(kErrNoShell);
    std::string home = homeDir();
    DialogOptions o;
    o.title = "选择私钥文件";
    o.startDir = home.empty() ? firstDir({lastDir()})
                              : firstDir({(fs::path(home) / ".ssh").string(), lastDir(),
                                          (fs::path(home) / "Desktop").string(), home});
    o.filters = {{"所有文件 (*.*)", "*.*"}};
    o.showHidden = true;
    auto r = ctx->openFile(o);
    if (!r || r->empty()) return r;
    const std::string& path = *r;

    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return ioError(errno);
    if (static_cast<uint64_t>(st.st_size) > kMaxKeyFile) return err("文件太大，不像私钥");
    // A pipe or a device has no size to check and may never end; a key lives in a plain file.
    if (!S_ISREG(st.st_mode)) return err("这不是普通文件，不像私钥");

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ioError(errno);
    // One byte of room past the limit tells a file that grew since it was examined.
    std::string text(kMaxKeyFile + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            wipe(text);
            return ioError(e);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxKeyFile) {
        wipe(text);
        return err("文件太大，不像私钥");
    }
    std::string out(text.data(), got);
    wipe(text);
    return out;
}

Result<void> App::CopyText(const std::string& text) {
    if (ctx == nullptr) return err(kErrNoShell);
    return ctx->setClipboard(text);
}

Result<std::string> App::PasteText() {
    if (ctx == nullptr) return err(kErrNoShell);
    return ctx->clipboard();
}

void App::OpenURL(const std::string& url) {
    if (ctx == nullptr) return;
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) ctx->openURL(url);
}

}  // namespace qv
