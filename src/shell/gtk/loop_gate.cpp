#include "shell/gtk/loop_gate.h"

#include <glib.h>

#include <vector>

namespace qv::gtk {

const char* const kErrClosed = "窗口已关闭，操作未完成";

namespace {

gboolean runPosted(gpointer p) {
    auto* fn = static_cast<std::function<void()>*>(p);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void freePosted(gpointer p) { delete static_cast<std::function<void()>*>(p); }

}  // namespace

bool LoopGate::post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // g_idle_add (not g_main_context_invoke): invoke would run `fn` right here when the calling
    // thread happens to be able to acquire the context, i.e. on a worker, outside GTK's thread.
    // Same-priority sources dispatch in the order they were added, which keeps events in order.
    g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), freePosted);
    return true;
}

void LoopGate::close() {
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        for (auto& [id, w] : waiters_) cancels.push_back(w.cancel);
    }
    for (auto& c : cancels) c();
}

bool LoopGate::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

bool LoopGate::onLoopThread() { return g_main_context_is_owner(g_main_context_default()); }

uint64_t LoopGate::addWaiter(std::function<void()> cancel) {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    auto id = nextId_++;
    waiters_[id] = Waiter{std::move(cancel)};
    return id;
}

void LoopGate::removeWaiter(uint64_t id) {
    std::lock_guard lk(mu_);
    waiters_.erase(id);
}

}  // namespace qv::gtk
