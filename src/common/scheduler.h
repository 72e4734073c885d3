// One thread that runs short jobs at given moments (the delayed save, and the like). Jobs run
// without any lock of the scheduler held, so a job may take the caller's locks; cancel() never
// waits for a running job, so it may be called while holding a lock that job needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Handle = uint64_t;  // 0 is never a live job

    Scheduler();
    ~Scheduler();  // drops jobs not yet due, waits for a running one
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    Handle after(std::chrono::milliseconds delay, std::function<void()> job);
    // True when the job was still waiting and will now never run.
    bool cancel(Handle h);

private:
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::pair<Handle, std::function<void()>>> jobs_;
    Handle next_ = 1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qv
