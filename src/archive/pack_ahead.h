#pragma once
// Packing ahead: worker threads, one deflater each, pack the run's files into
// memory in the order the writer will ask for them, while the writer writes the
// archive strictly in its designed order. A worker never ends the run and never
// touches the archive: what it cannot pack (a directory, standard input, a file
// over pack_ahead_limit_bytes, any failure) is left to the writer, which packs it
// itself at its turn and meets any failure there, exactly as one thread would. The
// writer streams such an entry through the run's parallel deflater, on all the
// threads, with the bytes of one.
//
// Memory: the results waiting for the writer hold at most 2 × threads ×
// packed_bytes_bound(limit) of data, a job in progress counted at that bound, in
// at most max(results_per_worker × threads, least_window) + 1 results (small
// files are many and small), plus one deflater's work area per thread. The bound is hard: a worker
// reads no more of a file than the limit and one byte, and a file that turns out
// larger (it grew, or told no size) is left to the writer. While the writer streams
// an entry, the parallel deflater adds about streaming_bytes_per_thread per thread,
// whatever the entry's size.
//
// Scheduling: the cost follows the work. A tiny file takes less time to pack than
// a sleeping worker takes to wake, so
// - the writer never waits for a job no worker has taken up: it packs that one
//   itself, as one thread would (in memory up to pack_in_place_limit_bytes); and
//   while the result it needs is still being packed, it packs the next jobs nobody
//   has taken up, as a worker would, into their slots;
// - the workers fill the window of waiting results and then sleep; sleeping ones
//   are called only when the results waiting have fallen to half the window (or
//   their data left room for another job), one for every wake_batch jobs that can
//   start, less those called already and not yet done with a file; a worker called
//   calls more, once it has packed a file, while the waiting results stay below that
//   mark: as many workers run as the jobs waiting keep busy, and on tiny files the
//   workers are called about once per half-window instead of once per file. Called
//   one after another instead, each only once the one before had packed a file,
//   the workers took a wake-up and a file each to join on a busy machine, and the
//   writer waited for them through most of a tree;
// - a worker wakes the writer only for the very result the writer waits for.
//
// The writer names the file it packs next (take_next): a result is only ever
// handed over for the job of that file, so that a job order that ever differed
// from the writer's passes could not put one file's bytes under another's name.
//
// The jobs may also come while the workers run (add_job), as the files are found:
// a worker is started with each job until there are `threads`, and a sleeping one
// is called as above. close_jobs ends the list once every name is known and drops
// the jobs of the files the run no longer packs; the writer passes over those,
// their results unused.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "archive/memory_packer.h"
#include "compress/watched_value.h"

namespace tavro::archive {

struct PackAheadShape {
    // The largest file a worker packs; tests make it small.
    std::uint64_t limit_bytes = pack_ahead_limit_bytes;
    // For tests: called before each worker is started, and may throw what starting
    // one may throw (std::bad_alloc, std::system_error).
    void (*before_start)(unsigned worker) = nullptr;
};

class PackAhead {
public:
    // Starts up to `threads` workers over the jobs: fewer when the system refuses
    // threads or the memory to start them; none at all is allowed, and then every
    // take leaves the entry to the writer. seekable: whether the archive's output
    // can be repositioned. Throws std::bad_alloc before any worker has started.
    PackAhead(std::vector<PackJob> jobs, unsigned threads, bool seekable,
              PackAheadShape shape = {});
    // No jobs yet: they come through add_job, each starting a worker while fewer
    // than `threads` run.
    PackAhead(unsigned threads, bool seekable, PackAheadShape shape = {});
    // Stops the workers and waits for them; until then a worker with no job left
    // waits idle.
    ~PackAhead();
    PackAhead(const PackAhead&) = delete;
    PackAhead& operator=(const PackAhead&) = delete;

    // The result of the next job, in job order, waiting for the worker packing it,
    // when that job is for the file disk_name; a job no worker has taken up yet is
    // packed here, on the writer's deflater, as one thread would. When the job is
    // not for disk_name, the job order differs from the writer's (an internal fault
    // the caller ends the run on): wrong_file is set and nothing is taken.
    [[nodiscard]] PackedData take_next(const NameText& disk_name, bool& wrong_file);
    // The job take_next() answers next; has_next() first.
    [[nodiscard]] const PackJob& next_job() const { return job(taken_); }
    // Whether a job is left that is not dropped; passes over the dropped ones.
    [[nodiscard]] bool has_next();

    // Appends a job, from the thread that takes the results, before any is taken.
    // Throws std::bad_alloc, and then the jobs are as they were.
    void add_job(const PackJob& job);
    // Ends the list: every job for which kept(job's disk name), asked in job order,
    // is false is dropped, and no job is added after this.
    void close_jobs(const std::function<bool(const NameText&)>& kept);
    [[nodiscard]] unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // For tests: the data the waiting results and the jobs in progress hold (a job
    // counted at the bound), and the most they may.
    [[nodiscard]] std::uint64_t held_bytes();
    [[nodiscard]] std::uint64_t byte_cap() const { return byte_cap_; }

private:
    void work() noexcept;
    // Starts one more worker unless the system has refused one; noexcept, since a
    // worker may already run.
    void start_worker(PackAheadShape shape) noexcept;
    // The result of job `index`, the next one; pack_here: a job no worker has taken
    // up is packed here (else it is only passed over).
    PackedData take(std::size_t index, bool pack_here);
    void skip_dropped();

    // What the workers and the writer share, under one lock. The writer waits in
    // its own group for the result of job taken_; the sleeping workers wait in
    // theirs for the writer (or a worker) to call them.
    struct Shared {
        std::vector<PackedData> slots;  // job i waits in slot i % window_
        std::vector<char> slot_ready;
        std::size_t next_job = 0;      // the next job a worker takes up
        std::uint64_t held_bytes = 0;  // the data they hold, jobs in progress at job_bytes_
        unsigned called = 0;           // called and not yet done with a file
        bool stopping = false;
    };
    enum Waiting : unsigned { sleeping_workers, writer };
    using SharedState = compress::WatchedValue<Shared, 2>;

    // Whether a worker may take up the next job now.
    [[nodiscard]] bool job_can_start(const Shared& shared) const;
    // Calls sleeping workers when the next job can start and the results waiting
    // are too few to keep the writer busy until they would have woken, at least
    // `least` of them.
    void call_workers(SharedState::Held& shared, std::size_t least);
    // Puts the result of job `index`, taken up at job_bytes_, in its slot.
    void put_result(Shared& shared, std::size_t index, PackedData result) const;
    // Releases the block of jobs the last take completed, if it did.
    void release_taken_block() noexcept;
    PackedData pack_one(const PackJob& job, compress::Deflater& deflater,
                        std::uint64_t limit_bytes) noexcept;
    const PackJob& job(std::size_t index) const {
        return job_blocks_[index / job_block_jobs][index % job_block_jobs];
    }

    // The jobs are kept in blocks, and the writer releases a block once it has
    // taken every job in it: a run of many files does not hold all their jobs to
    // the end. No worker looks at a job the writer has taken. Each block is made
    // at its full size, so that adding a job never moves one a worker packs; the
    // blocks change under the lock only, and a worker finds its job under it.
    static constexpr std::size_t job_block_jobs = 4096;
    std::deque<std::vector<PackJob>> job_blocks_;
    std::size_t job_count_ = 0;  // changed by the writer's thread, under the lock
    const unsigned threads_;
    bool start_refused_ = false;
    PackAheadShape shape_;
    std::vector<std::size_t> dropped_;  // the dropped jobs, in order; the writer's
    std::size_t next_dropped_ = 0;
    const bool seekable_;
    const std::uint64_t limit_bytes_;
    const std::uint64_t job_bytes_;  // what a job may come to: packed_bytes_bound(limit)
    // Results that may wait for the writer at once, results_per_worker per worker:
    // the others pack on while one packs a file as long as that many ordinary ones
    // (with fewer, one large header among small files left most workers idle). At
    // 64 a header of a few hundred KiB among a tree's small files still filled the
    // window on a busy machine, and the writer waited for it with the others asleep;
    // the slots are small, and a tiny file's result too.
    static constexpr std::size_t results_per_worker = 192;
    // And at least this many, whatever the count: half the window is the writer's
    // lead while a sleeping worker wakes, and a wake-up on a busy machine takes
    // milliseconds, in which the writer takes hundreds of tiny files. With the 129
    // results of two workers the writer caught up and packed files itself, and on
    // 2 CPUs it did half again the main thread's share of the work.
    static constexpr std::size_t least_window = 512;
    // The jobs that can start for each sleeping worker called: a worker woken for
    // each tiny file cost the thread that calls it a wake-up per file.
    static constexpr std::size_t wake_batch = 16;
    std::size_t window_;
    std::uint64_t byte_cap_;  // the data they may hold
    // The jobs the writer has taken; changed by the writer's thread, under the lock.
    std::size_t taken_ = 0;
    SharedState shared_;
    std::vector<std::thread> workers_;
};

}  // namespace tavro::archive
