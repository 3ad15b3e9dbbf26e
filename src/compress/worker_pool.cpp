// The parallel deflater's worker threads and their job queue.
#include "compress/worker_pool.h"

#include <system_error>

#include "compress/deflate_state.h"

namespace tavro::compress {

// Runs jobs on threads that each keep one work area. A submitted job travels as a bare pointer
// through one of two queues to a worker, which runs it without the lock and marks it done under
// the lock on its next pass. The caller must therefore keep the job alive until it is seen done.
// With no worker started, a job runs on the submitting thread.
unsigned WorkerPool::start(unsigned threads, ThreadStarter start_thread) noexcept {
    try {
        workers_.reserve(threads);
        areas_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            DeflateState* area = allocate_deflate_state();
            if (area == nullptr) break;
            // Recorded before the thread starts, so the destructor frees the area even when that
            // start fails.
            areas_.push_back(area);
            try {
                workers_.push_back(start_thread([this, area] { work(area); }));
            } catch (const std::system_error&) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // Fewer workers: the room for them, or a thread's start, ran out of memory.
    }
    return size();
}

WorkerPool::~WorkerPool() {
    queues_.change([](Queues& queues) { queues.stopping = true; });
    // Workers empty both queues before they return, and no area may be freed while one still runs.
    for (std::thread& worker : workers_) worker.join();
    for (DeflateState* area : areas_) free_deflate_state(area);
}

void WorkerPool::submit(PoolJob& job, DeflateState& fallback, bool urgent) noexcept {
    if (!workers_.empty()) {
        try {
            auto queues = queues_.hold();
            (urgent ? queues->urgent : queues->queue).push_back(&job);
            queues.wake_one(for_a_job);
            return;
        } catch (const std::bad_alloc&) {
            // Runs here instead.
        }
    }
    // A failed push has released the lock on leaving the try block, so mark_done can take it.
    run_here(job, fallback);
}

void WorkerPool::run_here(PoolJob& job, DeflateState& area) noexcept {
    job.run(area);
    mark_done(job);
}

void WorkerPool::mark_done(PoolJob& job) noexcept {
    auto queues = queues_.hold();
    job.done_ = true;
}

void WorkerPool::wait(PoolJob& job) noexcept {
    queues_.hold().wait_until([&job](const Queues&) { return job.done_; }, for_the_waited);
}

bool WorkerPool::is_done(PoolJob& job) noexcept {
    auto queues = queues_.hold();
    return job.done_;
}

void WorkerPool::wait_idle() noexcept {
    queues_.hold().wait_until([](const Queues& queues) { return queues.idle(); }, for_the_waited);
}

void WorkerPool::work(DeflateState* area) noexcept {
    for (PoolJob* job = nullptr;;) {
        {
            auto queues = queues_.hold();
            if (job != nullptr) {
                --queues->running;
                job->done_ = true;
                queues.wake_if_ready(for_the_waited);
            }
            queues.wait_until([](const Queues& q) { return q.have_work(); }, for_a_job);
            // With A queued, then B and C urgent, idle workers take B, C, A.
            std::deque<PoolJob*>& from = queues->urgent.empty() ? queues->queue : queues->urgent;
            if (from.empty()) return;  // stopping, and nothing left to run
            job = from.front();
            from.pop_front();
            // Counted in the same hold as the pop, or idle() could be true with this job still to
            // run.
            ++queues->running;
        }
        job->run(*area);
    }
}

}  // namespace tavro::compress
