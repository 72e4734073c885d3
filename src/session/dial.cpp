/*
 * Turns a saved host into a logged-in SSH connection. dialHost builds an authentication plan from
 * the vault under App::mu. It then fills an ssh::DialSpec with the bare address, the plan's key or
 * password, a host key callback bound to the bracketed host:port string, a banner collector and
 * the deadlines in gDialLimits, and dials. A failed dial reports either the host key text found in
 * the error or a sentence chosen by fixed phrases.
 */
#include "session/dial.h"

#include <chrono>
#include <cstring>

#include "app/app.h"

namespace qv {

// Copied into the spec on each dialHost call, so a change applies only to later dials.
DialLimits gDialLimits;

namespace {
// The banner stops growing once it holds this much; a message is never cut.
constexpr std::size_t kBannerLimit = 8192;

// Each search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again.
std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
    return s;
}

// Strips any run of '[' or ']' from both ends: "[[::1]]" becomes "::1". A string made only of
// brackets becomes empty.
std::string trimBrackets(const std::string& a) {
    std::size_t b = 0, e = a.size();
    while (b < e && (a[b] == '[' || a[b] == ']')) ++b;
    while (e > b && (a[e - 1] == '[' || a[e - 1] == ']')) --e;
    return a.substr(b, e - b);
}
}  // namespace

std::string hostPort(const Host& h) {
    std::string a = trimBrackets(h.addr);
    if (a.find(':') != std::string::npos) return "[" + a + "]:" + std::to_string(h.port);
    return a + ":" + std::to_string(h.port);
}

Result<AuthPlan> buildAuth(App& app, const Host& h, const std::string& password) {
    // Held for the whole call, the key parse included.
    std::lock_guard<std::mutex> lk(app.mu);
    if (!app.data) return err(kErrLocked);
    AuthPlan plan;
    if (!h.credId.empty()) {
        std::shared_ptr<Cred> c;
        // Linear search; the first credential with a matching id wins.
        for (auto& x : app.data->creds)
            if (x->id == h.credId) {
                c = x;
                break;
            }
        if (!c) return err("主机绑定的凭据已被删除，请重新选择");
        // Any kind other than "password" is treated as a private key.
        if (c->kind == "password") {
            plan.password.emplace(reinterpret_cast<const uint8_t*>(c->password.data()), c->password.size());
            plan.label = "密码:" + c->name;
            return plan;
        }
        auto key = parseKey(c->privateKey, c->passphrase);
        // The parse error is passed on unchanged.
        if (!key) return std::move(key).takeError();
        plan.key = std::move(key.value());
        plan.label = "密钥:" + c->name;
        return plan;
    }
    // The one-time password is used only when the host has no bound credential.
    if (password.empty()) return err("NEED_PASSWORD");
    plan.password.emplace(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    plan.label = "临时密码";
    return plan;
}

std::function<Result<void>(const ssh::HostKey&)> hostKeyCallback(App& app, const std::string& addr) {
    // Captures app by reference, so the App must outlive every dial using this callback. addr is
    // captured by value.
    return [&app, addr](const ssh::HostKey& k) -> Result<void> {
        KnownHost offered{addr, k.type, k.finger, k.base64, app.clock()};
        std::optional<KnownHost> known;
        {
            std::lock_guard<std::mutex> lk(app.mu);
            if (app.data) {
                for (auto& x : app.data->knownHosts)
                    if (x->hostPort == addr) {
                        known = *x;
                        break;
                    }
            }
        }
        // Only the base64 key encoding is compared; type and fingerprint play no part.
        if (known && known->keyB64 == offered.keyB64) return Result<void>();
        {
            std::lock_guard<std::mutex> lk(app.smu);
            // A newer offer for the same address replaces any pending one.
            app.pendKeys[addr] = offered;
        }
        if (known) return err("HOSTKEY_CHANGED|" + addr + "|" + k.type + "|" + known->finger + "|" + k.finger);
        return err("HOSTKEY_NEW|" + addr + "|" + k.type + "|" + k.finger);
    };
}

DialOutcome dialHost(App& app, const Host& h, const std::string& password) {
    DialOutcome out;
    auto plan = buildAuth(app, h, password);
    // On this path label stays empty and conn null.
    if (!plan) {
        out.error = plan.error();
        return out;
    }
    out.label = plan->label;
    const std::string addr = hostPort(h);

    ssh::DialSpec spec;
    spec.host = trimBrackets(h.addr);
    spec.port = static_cast<int>(h.port);
    spec.user = h.user;
    // These point into plan, a local that lives until dialHost returns.
    spec.key = plan->key.get();
    spec.password = plan->password ? &*plan->password : nullptr;
    spec.checkHostKey = hostKeyCallback(app, addr);
    std::string banner;
    spec.onBanner = [&banner](const std::string& msg) {
        // The size is checked before appending, so messages stay whole. The banner can end up to
        // one message past the limit.
        if (banner.size() < kBannerLimit) banner += msg;
    };
    spec.connectTimeout = gDialLimits.connect;
    spec.handshakeTimeout = gDialLimits.handshake;

    auto conn = ssh::Connection::dial(spec);
    if (!conn) {
        // The host key text is checked first so that it reaches the page unchanged.
        if (auto hk = extractHostKeyErr(conn.error())) out.error = *hk;
        else out.error = friendlyDialErr(conn.error(), addr);
        return out;
    }
    out.conn = std::move(conn.value());
    out.banner = std::move(banner);
    return out;
}

std::string friendlyDialErr(const std::string& e, const std::string& addr) {
    struct Row {
        std::vector<const char*> needles;
        const char* sentence;
    };
    // Rows are tried in order and the first phrase found wins. The match is a case-sensitive
    // substring search.
    static const std::vector<Row> rows = {
        {{"unable to authenticate"}, "认证失败：用户名/密码/私钥不对，或服务器禁止了这种登录方式（%s）"},
        {{"connection refused"}, "连接被拒绝：%s 这个端口没有 SSH 服务，检查端口号"},
        {{"no route to host"}, "无法到达 %s：多半是对方防火墙没放行你这台电脑的 IP"},
        {{"i/o timeout", "deadline exceeded"}, "连接超时：%s 不通（IP 写错 / 防火墙拦截 / 机器关机）"},
        {{"no such host"}, "域名解析失败：%s"},
    };
    for (const auto& r : rows)
        for (const char* n : r.needles)
            if (e.find(n) != std::string::npos) return replaceAll(r.sentence, "%s", addr);
    // No phrase matched: the raw error follows a fixed prefix.
    return "连接失败：" + e;
}

std::optional<std::string> extractHostKeyErr(const std::string& e) {
    // Takes the first "HOSTKEY_" anywhere, dropping any prefix the dial wrapped around it.
    auto p = e.find("HOSTKEY_");
    if (p == std::string::npos) return std::nullopt;
    return e.substr(p);
}

}  // namespace qv
