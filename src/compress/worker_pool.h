#pragma once
// The worker threads of the parallel deflater: each owns one deflater work area and
// runs jobs from two queues, first in, first out, the urgent one first. A job never waits for
// another, so the queue always drains. Workers never end the process; a job reports failure in its
// own fields.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "compress/thread_starter.h"

namespace tavro::compress {

struct DeflateState;

class PoolJob {
public:
    virtual ~PoolJob() = default;
    // Runs on a worker (or on the caller, see WorkerPool::submit) with that thread's
    // work area.
    virtual void run(DeflateState& work) noexcept = 0;

private:
    friend class WorkerPool;
    bool done_ = false;  // guarded by the pool's mutex
};

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts up to `threads` workers through start_thread, fewer when the system
    // refuses threads or work areas; returns how many run.
    unsigned start(unsigned threads, ThreadStarter start_thread = start_plain_thread) noexcept;
    [[nodiscard]] unsigned size() const { return static_cast<unsigned>(workers_.size()); }

    // Queues the job, at the back or, when urgent, at the front; where the queue
    // cannot grow it runs at once on `fallback`.
    void submit(PoolJob& job, DeflateState& fallback, bool urgent = false) noexcept;
    // Runs the job at once on the calling thread.
    void run_here(PoolJob& job, DeflateState& area) noexcept;
    // Runs `work` for the job at once on the calling thread and marks the job done.
    template <typename Work>
    void run_here_with(PoolJob& job, Work work) noexcept {
        work();
        std::lock_guard lock(mutex_);
        job.done_ = true;
    }
    // Waits until the job has run. One thread at a time waits, with this or
    // wait_idle(): the one that submits the jobs.
    void wait(PoolJob& job) noexcept;
    [[nodiscard]] bool is_done(PoolJob& job) noexcept;
    // Waits until every submitted job has run.
    void wait_idle() noexcept;

private:
    void work(DeflateState* area) noexcept;
    [[nodiscard]] bool idle() const { return queue_.empty() && urgent_.empty() && running_ == 0; }

    std::mutex mutex_;
    std::condition_variable job_queued_;
    std::condition_variable job_done_;
    std::deque<PoolJob*> queue_;
    std::deque<PoolJob*> urgent_;
    unsigned running_ = 0;
    PoolJob* awaited_ = nullptr;  // the job the waiter waits for
    bool awaiting_idle_ = false;  // the waiter waits for every job
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<DeflateState*> areas_;
};

}  // namespace tavro::compress
