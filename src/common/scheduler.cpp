/*
 * Runs delayed jobs on one worker thread. after() files each job under its due time in a multimap
 * and wakes the loop. The loop sleeps until the earliest deadline, then runs due jobs with the
 * mutex released. cancel() removes a job that is still waiting, found by its handle.
 */
#include "common/scheduler.h"

namespace qv {

Scheduler::Scheduler() : thread_([this] { loop(); }) {}

Scheduler::~Scheduler() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
        // Dropping the waiting jobs before the join lets the worker finish any running job and
        // then exit without starting another.
        jobs_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

Scheduler::Handle Scheduler::after(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard lk(mu_);
    // Handles start at 1 and only grow, so 0 never names a job.
    Handle h = next_++;
    jobs_.emplace(Clock::now() + delay, std::make_pair(h, std::move(job)));
    cv_.notify_all();
    return h;
}

bool Scheduler::cancel(Handle h) {
    if (h == 0) return false;
    std::lock_guard lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.first == h) {
            jobs_.erase(it);
            return true;
        }
    }
    return false;
}

void Scheduler::loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (jobs_.empty()) {
            cv_.wait(lk);
            continue;
        }
        auto first = jobs_.begin();
        if (first->first > Clock::now()) {
            // A copy: wait_until reads the deadline again after waking, when cancel() or the
            // destructor may have freed the job's node.
            const auto when = first->first;
            cv_.wait_until(lk, when);
            continue;
        }
        // The job is moved out and erased before unlocking, so cancel() no longer finds it once it
        // has started.
        auto job = std::move(first->second.second);
        jobs_.erase(first);
        lk.unlock();
        job();
        lk.lock();
    }
}

}  // namespace qv
