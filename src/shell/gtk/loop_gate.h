// Hands work from any thread to the GTK main loop, and lets a worker wait for an answer that
// the loop gives later (a dialog's response). GTK may only be touched on the loop's thread.
//
// The gate is closed when the loop is about to stop: from then on nothing more is queued, and
// every worker still waiting is woken with an error, so that joining the worker threads after
// the window closed cannot hang on a dialog nobody will ever answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.h"

namespace qv::gtk {

extern const char* const kErrClosed;  // the answer of a call made or pending while the gate closes

class LoopGate {
public:
    // Queues `fn` on the default main context. False (and `fn` dropped) once the gate is closed.
    bool post(std::function<void()> fn);

    // Runs `start` on the loop and blocks the calling thread until the `done` callback it was
    // given is called (now or later, on the loop) or the gate closes. `done` may be called more
    // than once; the first answer wins. Must not be called on the loop's own thread: that would
    // wait for itself.
    template <class T>
    Result<T> call(std::function<void(std::function<void(Result<T>)> done)> start);

    // On the loop's thread, before the loop stops.
    void close();
    bool closed() const;

    // True on the thread that runs the loop.
    static bool onLoopThread();

private:
    struct Waiter {
        std::function<void()> cancel;  // wakes the waiting thread with kErrClosed
    };
    uint64_t addWaiter(std::function<void()> cancel);
    void removeWaiter(uint64_t id);

    mutable std::mutex mu_;
    bool closed_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Waiter> waiters_;
};

template <class T>
Result<T> LoopGate::call(std::function<void(std::function<void(Result<T>)> done)> start) {
    if (onLoopThread()) return err("内部错误：不能在界面线程上等待对话框");
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<T>> answer;
        void set(Result<T> r) {
            std::lock_guard lk(mu);
            if (answer) return;
            answer.emplace(std::move(r));
            cv.notify_all();
        }
    };
    auto st = std::make_shared<State>();
    auto id = addWaiter([st] { st->set(err(kErrClosed)); });
    if (id == 0) return err(kErrClosed);
    bool queued = post([st, start = std::move(start)] { start([st](Result<T> r) { st->set(std::move(r)); }); });
    if (!queued) st->set(err(kErrClosed));
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->answer.has_value(); });
    Result<T> out = std::move(*st->answer);
    lk.unlock();
    removeWaiter(id);
    return out;
}

}  // namespace qv::gtk
