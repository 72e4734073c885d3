/*
 * Decodes the page's messages, runs each call through a fixed table that maps an operation name to
 * an App method, and turns the result or failure into JSON text. parseMessage sorts a message into
 * an ack, a call or an invalid message; handleMessage sends acks straight to App::ackOutput and
 * queues calls on a CallRunner, whose worker runs invoke and replies tagged with the call's id.
 * Args reads the positional arguments for each table entry, and the table and its name index are
 * statics built once on first use. CallRunner's queue, thread list and idle count are shared
 * between submit and its workers under mu_.
 */
#include "app/bridge.h"

#include <functional>
#include <map>

#include "app/app.h"

namespace qv {

namespace {

// Thrown for arguments of the wrong type; turned into an error reply below.
struct BadArgs {
    // The sentence that invoke appends after "参数格式不对: ".
    std::string what;
};

// Holds a reference to the arguments JSON, so that JSON must outlive it; invoke builds it on the
// stack while `args` is alive.
class Args {
public:
    explicit Args(const json& a) : a_(a) {
        // Null is accepted and reads as an empty list, so every argument takes its zero value; any
        // other non-array is refused.
        if (!a_.is_null() && !a_.is_array()) throw BadArgs{"args 不是数组"};
    }

    std::string text(std::size_t i) const {
        const json& v = at(i);
        if (v.is_null()) return {};
        if (!v.is_string()) throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数应为文本"};
        return v.get<std::string>();
    }
    int64_t integer(std::size_t i) const {
        const json& v = at(i);
        if (v.is_null()) return 0;
        if (!v.is_number()) throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数应为整数"};
        // A float is truncated toward zero (3.9 gives 3, -2.5 gives -2). The negated range test
        // also refuses NaN, since every comparison with NaN is false. 9.2e18 stays below INT64_MAX
        // (about 9.22e18), so the cast is defined.
        if (v.is_number_float()) {
            double d = v.get<double>();
            if (!(d >= -9.2e18 && d <= 9.2e18)) throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数超出范围"};
            return static_cast<int64_t>(d);
        }
        // An unsigned value above INT64_MAX, e.g. 2^63, is refused rather than read back as a
        // negative number.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数超出范围"};
        }
        return v.get<int64_t>();
    }
    // One non-string element refuses the whole list, and the sentence names the argument's
    // position.
    std::vector<std::string> texts(std::size_t i) const {
        const json& v = at(i);
        std::vector<std::string> out;
        if (v.is_null()) return out;
        if (!v.is_array()) throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数应为文本列表"};
        for (const auto& e : v) {
            if (!e.is_string()) throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数应为文本列表"};
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // from_json for T is found by argument-dependent lookup; its json exceptions become BadArgs,
    // so a bad field answers as an argument error.
    template <class T>
    T record(std::size_t i) const {
        const json& v = at(i);
        T out{};
        if (v.is_null()) return out;
        if (!v.is_object()) throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数应为对象"};
        try {
            from_json(v, out);
        } catch (const json::exception& e) {
            throw BadArgs{"第 " + std::to_string(i + 1) + " 个参数: " + e.what()};
        }
        return out;
    }

private:
    // A position past the end, or arguments that are not an array, read as a shared static null,
    // which each reader turns into its zero value.
    const json& at(std::size_t i) const {
        static const json kNull;
        return a_.is_array() && i < a_.size() ? a_[i] : kNull;
    }
    const json& a_;
};

// An error passes through unchanged; a value is converted by json's to_json for T.
template <class T>
Result<json> wrap(Result<T> r) {
    if (!r) return std::move(r).takeError();
    return json(std::move(r.value()));
}

Result<json> wrap(Result<void> r) {
    if (!r) return std::move(r).takeError();
    return json(nullptr);
}

using Op = std::function<Result<json>(App&, const Args&)>;

// Built once. Its order is the order operationNames reports. Entries whose App method returns no
// Result (Status, Lock, ListSessions, XferCancel, OpenURL) build their JSON directly.
const std::vector<std::pair<std::string, Op>>& table() {
    static const std::vector<std::pair<std::string, Op>> ops = {
        {"Status", [](App& a, const Args&) -> Result<json> { return json(a.Status()); }},
        {"InitVault", [](App& a, const Args& x) { return wrap(a.InitVault(x.text(0))); }},
        {"Unlock", [](App& a, const Args& x) { return wrap(a.Unlock(x.text(0))); }},
        {"Lock", [](App& a, const Args&) -> Result<json> { a.Lock(); return json(nullptr); }},
        {"ChangeMaster", [](App& a, const Args& x) { return wrap(a.ChangeMaster(x.text(0), x.text(1))); }},
        {"ListLogs", [](App& a, const Args& x) { return wrap(a.ListLogs(x.text(0), x.integer(1))); }},
        {"ClearLogs", [](App& a, const Args&) { return wrap(a.ClearLogs()); }},
        {"GetSettings", [](App& a, const Args&) { return wrap(a.GetSettings()); }},
        {"SaveSettings", [](App& a, const Args& x) { return wrap(a.SaveSettings(x.record<Settings>(0))); }},
        {"ListHosts", [](App& a, const Args&) { return wrap(a.ListHosts()); }},
        {"ListGroups", [](App& a, const Args&) { return wrap(a.ListGroups()); }},
        {"SaveGroups", [](App& a, const Args& x) { return wrap(a.SaveGroups(x.texts(0))); }},
        {"SaveHost", [](App& a, const Args& x) { return wrap(a.SaveHost(x.record<Host>(0))); }},
        {"DeleteHost", [](App& a, const Args& x) { return wrap(a.DeleteHost(x.text(0))); }},
        {"ListCreds", [](App& a, const Args&) { return wrap(a.ListCreds()); }},
        {"SaveCred", [](App& a, const Args& x) { return wrap(a.SaveCred(x.record<CredInput>(0))); }},
        {"DeleteCred", [](App& a, const Args& x) { return wrap(a.DeleteCred(x.text(0))); }},
        {"GenerateKey", [](App& a, const Args& x) { return wrap(a.GenerateKey(x.text(0))); }},
        {"ExportPrivateKey", [](App& a, const Args& x) { return wrap(a.ExportPrivateKey(x.text(0), x.text(1))); }},
        {"TestConnect", [](App& a, const Args& x) { return wrap(a.TestConnect(x.record<Host>(0), x.text(1))); }},
        {"TrustHostKey", [](App& a, const Args& x) { return wrap(a.TrustHostKey(x.text(0))); }},
        {"ListKnownHosts", [](App& a, const Args&) { return wrap(a.ListKnownHosts()); }},
        {"DeleteKnownHost", [](App& a, const Args& x) { return wrap(a.DeleteKnownHost(x.text(0))); }},
        {"Connect", [](App& a, const Args& x) { return wrap(a.Connect(x.record<ConnectOpts>(0))); }},
        {"Write", [](App& a, const Args& x) { return wrap(a.Write(x.text(0), x.text(1))); }},
        {"Resize", [](App& a, const Args& x) { return wrap(a.Resize(x.text(0), x.integer(1), x.integer(2))); }},
        {"Disconnect", [](App& a, const Args& x) { return wrap(a.Disconnect(x.text(0))); }},
        {"ListSessions", [](App& a, const Args&) -> Result<json> { return json(a.ListSessions()); }},
        {"SetEncoding", [](App& a, const Args& x) { return wrap(a.SetEncoding(x.text(0), x.text(1))); }},
        {"InstallPublicKey", [](App& a, const Args& x) { return wrap(a.InstallPublicKey(x.text(0), x.text(1))); }},
        {"SftpHome", [](App& a, const Args& x) { return wrap(a.SftpHome(x.text(0))); }},
        {"SftpList", [](App& a, const Args& x) { return wrap(a.SftpList(x.text(0), x.text(1))); }},
        {"SftpMkdir", [](App& a, const Args& x) { return wrap(a.SftpMkdir(x.text(0), x.text(1))); }},
        {"SftpRemove", [](App& a, const Args& x) { return wrap(a.SftpRemove(x.text(0), x.texts(1))); }},
        {"SftpRename", [](App& a, const Args& x) { return wrap(a.SftpRename(x.text(0), x.text(1), x.text(2))); }},
        {"SftpChmod", [](App& a, const Args& x) { return wrap(a.SftpChmod(x.text(0), x.text(1), x.text(2))); }},
        {"SftpReadText", [](App& a, const Args& x) { return wrap(a.SftpReadText(x.text(0), x.text(1))); }},
        {"SftpWriteText",
         [](App& a, const Args& x) { return wrap(a.SftpWriteText(x.text(0), x.text(1), x.text(2), x.text(3))); }},
        {"SftpUpload", [](App& a, const Args& x) { return wrap(a.SftpUpload(x.text(0), x.texts(1), x.text(2))); }},
        {"SftpDownload", [](App& a, const Args& x) { return wrap(a.SftpDownload(x.text(0), x.texts(1), x.text(2))); }},
        {"XferCancel", [](App& a, const Args& x) -> Result<json> { a.XferCancel(x.text(0)); return json(nullptr); }},
        {"PickUploadFiles", [](App& a, const Args&) { return wrap(a.PickUploadFiles()); }},
        {"PickUploadDir", [](App& a, const Args&) { return wrap(a.PickUploadDir()); }},
        {"PickLocalDir", [](App& a, const Args&) { return wrap(a.PickLocalDir()); }},
        {"PickKeyFile", [](App& a, const Args&) { return wrap(a.PickKeyFile()); }},
        {"CopyText", [](App& a, const Args& x) { return wrap(a.CopyText(x.text(0))); }},
        {"PasteText", [](App& a, const Args&) { return wrap(a.PasteText()); }},
        {"OpenURL", [](App& a, const Args& x) -> Result<json> { a.OpenURL(x.text(0)); return json(nullptr); }},
    };
    return ops;
}

// Maps each name to a pointer into the static vector, which is never modified, so the pointers
// stay valid. std::less<> lets find take a string_view without building a string. Of duplicate
// names, emplace keeps the first.
const std::map<std::string, const Op*, std::less<>>& index() {
    static const auto idx = [] {
        std::map<std::string, const Op*, std::less<>> m;
        for (const auto& [name, op] : table()) m.emplace(name, &op);
        return m;
    }();
    return idx;
}

// The replace handler turns invalid UTF-8 in the text into U+FFFD instead of letting dump throw.
std::string errorReply(const json& id, const std::string& text) {
    json r = json::object();
    r["id"] = id;
    r["error"] = text;
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// An unknown name is answered before any argument is read. Args may throw BadArgs while it is
// constructed (arguments not an array) or while an entry reads them.
Result<json> invoke(App& app, std::string_view op, const json& args) {
    auto it = index().find(op);
    if (it == index().end()) return err("未知操作: " + std::string(op));
    try {
        Args a(args);
        return (*it->second)(app, a);
    } catch (const BadArgs& e) {
        return err("参数格式不对: " + e.what);
    } catch (const std::exception& e) {
        // A fault of ours must not take the process down with it; the user gets a sentence.
        return err(std::string("内部错误: ") + e.what());
    }
}

const std::vector<std::string>& operationNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& [name, op] : table()) v.push_back(name);
        return v;
    }();
    return names;
}

// Parsing does not throw: bad JSON comes back discarded and is dropped with no id, so nothing is
// answered.
ParsedMessage parseMessage(std::string_view text) {
    ParsedMessage m;
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return m;  // nothing to answer to

    // An "ack" key decides the kind even when "id" is also present. A malformed ack, e.g.
    // {"ack":"s1","n":0}, stays Invalid with a null id and is dropped silently.
    if (auto ack = msg.find("ack"); ack != msg.end()) {
        auto n = msg.find("n");
        if (ack->is_string() && n != msg.end() && n->is_number_integer() && n->get<int64_t>() > 0) {
            m.kind = ParsedMessage::Kind::Ack;
            m.sid = ack->get<std::string>();
            m.bytes = n->get<int64_t>();
        }
        return m;
    }

    auto idIt = msg.find("id");
    // Without a number or string id a reply could not be matched to its call, so the message is
    // dropped.
    if (idIt == msg.end() || !(idIt->is_number() || idIt->is_string())) return m;
    m.id = *idIt;
    auto opIt = msg.find("op");
    if (opIt == msg.end() || !opIt->is_string()) {
        m.error = "消息格式不对: 缺少操作名";
        return m;
    }
    m.kind = ParsedMessage::Kind::Call;
    m.op = opIt->get<std::string>();
    auto argsIt = msg.find("args");
    // Missing args become an empty array. Any other non-array is passed on, and Args refuses it
    // inside invoke with an error reply.
    m.args = argsIt != msg.end() ? std::move(*argsIt) : json::array();
    return m;
}

void handleMessage(App& app, CallRunner& runner, std::string_view text, std::function<void(std::string)> reply) {
    ParsedMessage m = parseMessage(text);
    switch (m.kind) {
        case ParsedMessage::Kind::Ack:
            app.ackOutput(m.sid, m.bytes);
            return;
        case ParsedMessage::Kind::Invalid:
            // Only an Invalid message that carried an id has a sentence to send; the ack path
            // leaves the id null.
            if (!m.id.is_null()) reply(errorReply(m.id, m.error));
            return;
        case ParsedMessage::Kind::Call:
            break;
    }
    // id, op, args and reply are captured by value for the worker thread, but app is captured by
    // reference, so the App must outlive every queued job.
    auto job = [&app, id = m.id, op = std::move(m.op), args = std::move(m.args), reply]() {
        auto r = invoke(app, op, args);
        if (!r) {
            reply(errorReply(id, r.error()));
            return;
        }
        json out = json::object();
        out["id"] = id;
        out["result"] = std::move(r.value());
        reply(out.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    // A refusal is answered at once on the calling thread. m.id is still intact here because the
    // lambda copied it rather than moving it.
    if (!runner.submit(std::move(job))) reply(errorReply(m.id, "请求太多，请稍后再试"));
}

std::string eventMessage(const std::string& name, const json& payload) {
    json e = json::object();
    e["event"] = name;
    e["payload"] = payload;
    return e.dump(-1, ' ', false, json::error_handler_t::replace);
}

CallRunner::CallRunner(std::size_t maxThreads, std::size_t maxQueued) : maxThreads_(maxThreads), maxQueued_(maxQueued) {}

// Workers leave only when the queue is empty, so calls already queued still run before the joins
// return.
CallRunner::~CallRunner() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

// A thread starts when queued jobs outnumber idle workers and the cap allows one; e.g. with 2 idle
// workers and a queue now holding 3, a thread starts. Otherwise one waiting worker is woken.
bool CallRunner::submit(std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (stop_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
        threads_.emplace_back([this] { worker(); });
    } else {
        cv_.notify_one();
    }
    return true;
}

void CallRunner::worker() {
    std::unique_lock lk(mu_);
    for (;;) {
        // idle_ counts the workers blocked in wait, which is what submit compares against. The
        // loop also absorbs spurious wakeups.
        while (queue_.empty() && !stop_) {
            ++idle_;
            cv_.wait(lk);
            --idle_;
        }
        // Reached with an empty queue only when stopping; with stop set but jobs left, the worker
        // keeps running them.
        if (queue_.empty()) return;  // stopping, nothing left
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the job runs, so submit and the other workers are not held up
        // by a long call.
        lk.unlock();
        job();
        lk.lock();
    }
}

}  // namespace qv
