// Saved hosts and the group list of the host tree.
#include <algorithm>

#include "app/app.h"
#include "common/text.h"

namespace qv {

// Returns copies of the stored hosts, so callers can keep or change them without touching the
// vault's records.
Result<std::vector<Host>> App::ListHosts() {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    std::vector<Host> out;
    out.reserve(data->hosts.size());
    for (const auto& h : data->hosts) out.push_back(*h);
    return out;
}

// Saved groups come first in their order, then any group a host uses that the list lacks; the
// linear search keeps each name once, so groups [db] with hosts in web and db give [db, web].
Result<std::vector<std::string>> App::ListGroups() {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    std::vector<std::string> out;
    auto add = [&](const std::string& g) {
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    };
    for (const auto& g : data->groups) add(g);
    for (const auto& h : data->hosts) {
        if (!h->group.empty()) add(h->group);
    }
    return out;
}

// Blank names are dropped after trimming but duplicates are kept, and hosts keep their own group
// text, so ListGroups still shows a group removed here while a host uses it.
Result<void> App::SaveGroups(const std::vector<std::string>& names) {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    std::vector<std::string> groups;
    for (const auto& n : names) {
        std::string t = trimSpace(n);
        if (!t.empty()) groups.push_back(std::move(t));
    }
    data->groups = std::move(groups);
    return saveLocked();
}

Result<Host> App::SaveHost(const Host& in) {
    Host h = in;
    h.name = trimSpace(h.name);
    h.addr = trimSpace(h.addr);
    h.user = trimSpace(h.user);
    h.group = trimSpace(h.group);
    if (h.addr.empty()) return err("IP/域名必填");
    const bool hasBad = h.addr.find_first_of(" /:") != std::string::npos;
    const auto colons = std::count(h.addr.begin(), h.addr.end(), ':');
    if (hasBad && h.addr.front() != '[' && colons < 2) return err("地址里不要带端口或协议，端口单独填");
    if (h.user.empty()) return err("用户名必填（一般是 root）");
    // A port of 0 counts as unset and becomes 22.
    if (h.port == 0) h.port = 22;
    if (h.port < 1 || h.port > 65535) return err("端口范围 1-65535");
    if (h.name.empty()) h.name = h.addr;
    // Any encoding but gbk is stored as utf-8.
    if (h.encoding != "gbk") h.encoding = "utf-8";

    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    if (!h.credId.empty()) {
        bool found = std::any_of(data->creds.begin(), data->creds.end(),
                                 [&](const auto& c) { return c->id == h.credId; });
        if (!found) return err("所选凭据不存在");
    }
    if (!h.id.empty()) {
        auto it = std::find_if(data->hosts.begin(), data->hosts.end(), [&](const auto& x) { return x->id == h.id; });
        if (it == data->hosts.end()) return err("主机不存在");
        // An edit keeps the stored creation and last-use times and writes through the shared
        // pointer, so every holder of that record sees the change.
        h.created = (*it)->created;
        h.lastUsed = (*it)->lastUsed;
        **it = h;
    } else {
        h.id = newID();
        h.created = clock();
        data->hosts.push_back(std::make_shared<Host>(h));
    }
    if (auto r = saveLocked(); !r) return std::move(r).takeError();
    return h;
}

Result<void> App::DeleteHost(const std::string& id) {
    std::lock_guard lk(mu);
    if (!data) return err(kErrLocked);
    auto it = std::find_if(data->hosts.begin(), data->hosts.end(), [&](const auto& x) { return x->id == id; });
    if (it == data->hosts.end()) return err("主机不存在");
    data->hosts.erase(it);
    return saveLocked();
}

}  // namespace qv
