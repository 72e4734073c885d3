// Credentials: login passwords and private keys that hosts refer to by id. The page sees only
// CredView; a private key leaves the core only through ExportPrivateKey.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/app.h"
#include "app/desktop.h"
#include "common/text.h"
#include "keys/keys.h"

namespace qv {

namespace {

const char* const kErrNoCred = "凭据不存在";

void wipeSecrets(Cred& c) {
    wipe(c.privateKey);
    wipe(c.passphrase);
    wipe(c.password);
    c.privateKey.clear();
    c.passphrase.clear();
    c.password.clear();
}

// Wipes a credential's secrets when the holder goes out of scope, whichever way the call ends.
struct SecretsWiper {
    Cred& c;
    ~SecretsWiper() { wipeSecrets(c); }
};

struct TextWiper {
    std::string& s;
    ~TextWiper() { wipe(s); }
};

CredView viewOf(const Cred& c) {
    CredView v;
    v.id = c.id;
    v.name = c.name;
    v.kind = c.kind;
    v.publicKey = c.publicKey;
    v.keyType = c.keyType;
    v.finger = c.finger;
    return v;
}

// Today's local date as eight digits, e.g. "20260315".
std::string localDate(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// Writes `text` to `path`, creating or replacing it, readable by the owner only. The mode is set
// before any byte is written, so a replaced file that was readable by others never holds the key
// while it still is.
Result<void> writePrivateFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err("无法写入文件: " + std::string(std::strerror(errno)));
    auto fail = [&](int e) {
        ::close(fd);
        return err("无法写入文件: " + std::string(std::strerror(e)));
    };
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    for (std::size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return err("无法写入文件: " + std::string(std::strerror(errno)));
    return {};
}

}  // namespace

Result<std::vector<CredView>> App::ListCreds() {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    std::vector<CredView> out;
    out.reserve(data->creds.size());
    for (const auto& c : data->creds) {
        CredView v = viewOf(*c);
        v.hasPass = !c->passphrase.empty();
        v.created = c->created;
        v.usedBy = std::count_if(data->hosts.begin(), data->hosts.end(),
                                 [&](const auto& h) { return h->credId == c->id; });
        out.push_back(std::move(v));
    }
    return out;
}

Result<CredView> App::SaveCred(const CredInput& in) {
    std::string name = trimSpace(in.name);
    if (name.empty()) return err("凭据名称必填");
    if (name.find("PRIVATE KEY") != std::string::npos || name.rfind("-----", 0) == 0)
        return err("名称里粘的是私钥内容，名称请写个好记的名字（如 43-root），私钥贴到下面的「私钥」框");

    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    std::shared_ptr<Cred> target;
    Cred c;
    SecretsWiper wc{c};  // the working copy: its secrets are wiped however the call ends
    if (!in.id.empty()) {
        auto it = std::find_if(data->creds.begin(), data->creds.end(), [&](const auto& x) { return x->id == in.id; });
        if (it == data->creds.end()) return err(kErrNoCred);
        target = *it;
        c = *target;
    } else {
        c.id = newID();
        c.created = clock();
    }
    c.name = name;
    c.kind = in.kind;

    if (c.kind == "key") {
        if (!in.privateKey.empty()) {
            c.privateKey = in.privateKey;
            c.passphrase = in.passphrase;
        } else if (!in.passphrase.empty()) {
            c.passphrase = in.passphrase;
        }
        if (c.privateKey.empty()) return err("请粘贴或导入私钥");
        if (auto r = fillKeyMeta(c); !r) return std::move(r).takeError();
        wipe(c.password);
        c.password.clear();
    } else if (c.kind == "password") {
        if (!in.password.empty()) c.password = in.password;
        if (c.password.empty()) return err("密码不能为空");
        wipe(c.privateKey);
        wipe(c.passphrase);
        c.privateKey.clear();
        c.passphrase.clear();
        c.publicKey.clear();
        c.keyType.clear();
        c.finger.clear();
    } else {
        return err("类型只能是 key 或 password");
    }

    CredView v = viewOf(c);
    if (target) {
        wipeSecrets(*target);
        *target = c;
    } else {
        data->creds.push_back(std::make_shared<Cred>(c));
    }
    if (auto r = saveLocked(); !r) return std::move(r).takeError();
    return v;
}

Result<void> App::DeleteCred(const std::string& id) {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    for (const auto& h : data->hosts) {
        if (h->credId == id) return err("还有主机在用这个凭据（" + h->name + "），先改掉再删");
    }
    auto it = std::find_if(data->creds.begin(), data->creds.end(), [&](const auto& x) { return x->id == id; });
    if (it == data->creds.end()) return err(kErrNoCred);
    // Nobody else holds the record (holders copy under mu and let go): its secrets can go now
    // rather than linger in freed memory.
    if (it->use_count() == 1) wipeSecrets(**it);
    data->creds.erase(it);
    return saveLocked();
}

Result<CredView> App::GenerateKey(const std::string& name) {
    std::string n = trimSpace(name);
    if (n.empty()) n = "ed25519-" + localDate(clock());
    auto text = generateEd25519(n);
    if (!text) return std::move(text).takeError();
    CredInput in;
    in.name = n;
    in.kind = "key";
    in.privateKey = std::move(text.value());
    TextWiper wk{in.privateKey};
    return SaveCred(in);
}

Result<std::string> App::ExportPrivateKey(const std::string& id, const std::string& master) {
    if (auto r = verifyMaster(master); !r) return std::move(r).takeError();

    std::string keyText, name;
    TextWiper wk{keyText};
    {
        std::lock_guard lk(mu);
        if (!data) return err(kErrLocked);
        auto it = std::find_if(data->creds.begin(), data->creds.end(), [&](const auto& x) { return x->id == id; });
        if (it == data->creds.end() || (*it)->kind != "key") return err("不是密钥类凭据");
        keyText = (*it)->privateKey;
        name = (*it)->name;
    }

    auto path = saveDialog(*this, sanitizeComment(name) + "_id", "导出私钥（请妥善保管）");
    if (!path) return std::move(path).takeError();
    if (path->empty()) return std::string();
    if (auto r = writePrivateFile(*path, keyText); !r) return std::move(r).takeError();

    LogEntry e;
    e.host = name;
    e.action = "导出私钥";
    e.detail = *path;
    e.ok = true;
    log(std::move(e));
    return path;
}

}  // namespace qv
