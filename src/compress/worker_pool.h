#pragma once
// The worker threads of the parallel deflater: each owns one deflater work area and
// runs jobs from two queues, first in, first out, the urgent one first. A job never waits for
// another, so the queue always drains. Workers never end the process; a job reports failure in its
// own fields.
#include <deque>
#include <thread>
#include <vector>

#include "compress/thread_starter.h"
#include "compress/watched_value.h"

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
    bool done_ = false;  // under the pool's lock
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
        mark_done(job);
    }
    // Waits until the job has run. One thread at a time waits, with this or
    // wait_idle(): the one that submits the jobs.
    void wait(PoolJob& job) noexcept;
    [[nodiscard]] bool is_done(PoolJob& job) noexcept;
    // Waits until every submitted job has run.
    void wait_idle() noexcept;

private:
    // The queues, under the one lock the workers and the waiter share: the workers
    // wait in theirs for a job, the waiter in its own for what it waits for, and it
    // hears only of that (woken for every job, it took a futex round trip for each
    // segment and block another worker finished).
    struct Queues {
        std::deque<PoolJob*> queue;
        std::deque<PoolJob*> urgent;
        unsigned running = 0;
        bool stopping = false;
        [[nodiscard]] bool idle() const { return queue.empty() && urgent.empty() && running == 0; }
        [[nodiscard]] bool have_work() const {
            return stopping || !queue.empty() || !urgent.empty();
        }
    };
    enum Waiting : unsigned { for_a_job, for_the_waited };

    void work(DeflateState* area) noexcept;
    void mark_done(PoolJob& job) noexcept;

    // A job's wake-up goes out with the lock still held, as it always did: sent
    // after it, the workers went to sleep on an empty queue twice as often (1,192
    // sleeps against 511 on cc1plus, 15 CPUs, under load), and runs measured up to
    // a tenth slower.
    WatchedValue<Queues, 2, WakeUps::before_release> queues_;
    std::vector<std::thread> workers_;
    std::vector<DeflateState*> areas_;
};

}  // namespace tavro::compress
