// The parallel deflater's worker threads and their job queue.
#include "compress/worker_pool.h"

#include <system_error>

#include "compress/deflate_state.h"

namespace tavro::compress {

unsigned WorkerPool::start(unsigned threads, ThreadStarter start_thread) noexcept {
    try {
        workers_.reserve(threads);
        areas_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            DeflateState* area = allocate_deflate_state();
            if (area == nullptr) break;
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
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    job_queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (DeflateState* area : areas_) free_deflate_state(area);
}

void WorkerPool::submit(PoolJob& job, DeflateState& fallback, bool urgent) noexcept {
    if (!workers_.empty()) {
        try {
            std::lock_guard lock(mutex_);
            (urgent ? urgent_ : queue_).push_back(&job);
            job_queued_.notify_one();
            return;
        } catch (const std::bad_alloc&) {
            // Runs here instead.
        }
    }
    run_here(job, fallback);
}

void WorkerPool::run_here(PoolJob& job, DeflateState& area) noexcept {
    job.run(area);
    std::lock_guard lock(mutex_);
    job.done_ = true;
}

void WorkerPool::wait(PoolJob& job) noexcept {
    std::unique_lock lock(mutex_);
    if (job.done_) return;
    awaited_ = &job;
    job_done_.wait(lock, [&] { return job.done_; });
    awaited_ = nullptr;
}

bool WorkerPool::is_done(PoolJob& job) noexcept {
    std::lock_guard lock(mutex_);
    return job.done_;
}

void WorkerPool::wait_idle() noexcept {
    std::unique_lock lock(mutex_);
    awaiting_idle_ = true;
    job_done_.wait(lock, [&] { return idle(); });
    awaiting_idle_ = false;
}

void WorkerPool::work(DeflateState* area) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        job_queued_.wait(lock, [&] { return stopping_ || !queue_.empty() || !urgent_.empty(); });
        std::deque<PoolJob*>& from = urgent_.empty() ? queue_ : urgent_;
        if (from.empty()) return;  // stopping, and nothing left to run
        PoolJob* job = from.front();
        from.pop_front();
        ++running_;
        lock.unlock();
        job->run(*area);
        lock.lock();
        --running_;
        job->done_ = true;
        // The one waiter hears only of what it waits for: woken for every job, it took
        // a futex round trip for each segment and block another worker finished.
        if (job == awaited_ || (awaiting_idle_ && idle())) job_done_.notify_one();
    }
}

}  // namespace tavro::compress
