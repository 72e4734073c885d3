// The bridge's message parser, and the argument conversion of every operation that has no effect
// outside a locked vault (a fresh App without a vault file answers them with a sentence or a value).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/bridge.h"

namespace {

// Operations that, with no vault and no session, neither touch the disk nor the network nor wait.
const std::set<std::string> kSafe = {
    "Status",       "ListLogs",    "GetSettings",     "SaveSettings", "ListHosts",  "ListGroups",
    "SaveGroups",   "SaveHost",    "DeleteHost",      "ListCreds",    "DeleteCred", "ListKnownHosts",
    "DeleteKnownHost", "Write",    "Resize",          "Disconnect",   "ListSessions", "SetEncoding",
    "SftpHome",     "SftpList",    "SftpMkdir",       "SftpRemove",   "SftpRename", "SftpChmod",
    "SftpReadText", "SftpWriteText", "XferCancel",    "ClearLogs",    "Lock",
};

qv::App& app() {
    static qv::App* a = [] {
        setenv("QUORVEL_HOME", "/nonexistent/quorvel-fuzz", 1);
        return new qv::App();
    }();
    return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::ParsedMessage m = qv::parseMessage(text);
    if (m.kind == qv::ParsedMessage::Kind::Call && kSafe.count(m.op) != 0) {
        auto r = qv::invoke(app(), m.op, m.args);
        if (!r.ok() && r.error().empty()) __builtin_trap();  // every failure carries a sentence
    }
    if (m.kind == qv::ParsedMessage::Kind::Ack && m.bytes <= 0) __builtin_trap();
    return 0;
}
