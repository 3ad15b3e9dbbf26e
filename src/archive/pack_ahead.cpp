// The workers that pack ahead of the writer, and the hand-over of their results
// in job order.
#include "archive/pack_ahead.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace tavro::archive {

PackAhead::PackAhead(unsigned threads, bool seekable, PackAheadShape shape)
    : threads_(threads),
      shape_(shape),
      seekable_(seekable),
      limit_bytes_(shape.limit_bytes),
      job_bytes_(packed_bytes_bound(shape.limit_bytes)),
      window_(std::max<std::size_t>(results_per_worker * threads, least_window) + 1),
      byte_cap_(2 * std::uint64_t{threads} * job_bytes_) {
    auto shared = shared_.hold();
    shared->slots.resize(window_);
    shared->slot_ready.assign(window_, 0);
    // Nothing may throw once a worker runs: a joinable thread destroyed by an
    // exception ends the process. The room for them comes first.
    workers_.reserve(threads);
}

PackAhead::PackAhead(std::vector<PackJob> jobs, unsigned threads, bool seekable,
                     PackAheadShape shape)
    : PackAhead(threads, seekable, shape) {
    for (std::size_t first = 0; first < jobs.size(); first += job_block_jobs) {
        const std::size_t count = std::min(job_block_jobs, jobs.size() - first);
        const auto from = jobs.begin() + static_cast<std::ptrdiff_t>(first);
        job_blocks_.emplace_back(
            std::make_move_iterator(from),
            std::make_move_iterator(from + static_cast<std::ptrdiff_t>(count)));
    }
    job_count_ = jobs.size();
    jobs = std::vector<PackJob>();
    // Each start that fails leaves fewer workers; the writer packs what none takes up.
    for (unsigned i = 0; i < threads && !start_refused_; ++i) start_worker(shape);
    if (workers_.empty()) {
        // Nobody packs ahead: every job is left to the writer at once.
        shared_.hold()->next_job = job_count_;
    }
}

void PackAhead::start_worker(PackAheadShape shape) noexcept {
    try {
        if (shape.before_start != nullptr) {
            shape.before_start(static_cast<unsigned>(workers_.size()));
        }
        // Born with the interrupts blocked: they are the writer's, whose handler
        // removes the temporary file.
        workers_.push_back(platform::start_thread([this] { work(); }));
    } catch (const std::system_error&) {
        start_refused_ = true;
    } catch (const std::bad_alloc&) {
        start_refused_ = true;
    }
}

void PackAhead::add_job(const PackJob& job) {
    {
        auto shared = shared_.hold();
        if (job_count_ % job_block_jobs == 0) {
            std::vector<PackJob> block;
            block.reserve(job_block_jobs);
            job_blocks_.push_back(std::move(block));
        }
        job_blocks_.back().push_back(job);  // reserved: it cannot throw now
        ++job_count_;
        // Found faster than packed, jobs are called for in whole batches only.
        call_workers(shared, 0);
    }
    // A worker per job until there are threads_.
    if (workers_.size() < std::min<std::size_t>(threads_, job_count_) && !start_refused_) {
        start_worker(shape_);
    }
    if (workers_.empty()) {
        shared_.hold()->next_job = job_count_;  // nobody packs ahead: the job is the writer's
    }
}

void PackAhead::close_jobs(const std::function<bool(const NameText&)>& kept) {
    for (std::size_t index = taken_; index < job_count_; ++index) {
        if (!kept(job(index).disk_name)) dropped_.push_back(index);
    }
}

PackAhead::~PackAhead() {
    shared_.change([](Shared& shared) { shared.stopping = true; });
    for (std::thread& worker : workers_) worker.join();
}

std::uint64_t PackAhead::held_bytes() {
    return shared_.hold()->held_bytes;
}

bool PackAhead::has_next() {
    skip_dropped();
    return taken_ < job_count_;
}

void PackAhead::skip_dropped() {
    while (next_dropped_ < dropped_.size() && dropped_[next_dropped_] == taken_) {
        ++next_dropped_;
        (void)take(taken_, false);
    }
}

PackedData PackAhead::take_next(const NameText& disk_name, bool& wrong_file) {
    skip_dropped();
    const std::size_t index = taken_;
    wrong_file = index >= job_count_ || job(index).disk_name != disk_name;
    if (wrong_file) return PackedData{};
    return take(index, true);
}

PackedData PackAhead::take(std::size_t index, bool pack_here) {
    auto shared = shared_.hold();
    // A job no worker will take up (there are none) is the writer's.
    if (workers_.empty()) {
        ++taken_;
        shared.release();
        release_taken_block();
        return PackedData{};
    }
    // Not taken up yet (every worker is idle or still waking): the writer packs it
    // at once, as one thread would, rather than wait for a worker to come to it.
    if (shared->next_job == index) {
        ++shared->next_job;
        ++taken_;
        call_workers(shared, 1);
        shared.release();
        PackedData result;
        if (pack_here) {
            result = pack_one(job(index), run_deflater(),
                              std::min(limit_bytes_, pack_in_place_limit_bytes));
        }
        release_taken_block();
        return result;
    }
    // While the result it needs is still being packed, the writer packs the next jobs
    // nobody has taken up, as a worker would: on a tree it waited for a third of the
    // run with its CPU idle, one packer short.
    const std::size_t slot = index % window_;
    while (shared->slot_ready[slot] == 0 && job_can_start(*shared)) {
        const std::size_t ahead = shared->next_job++;
        const PackJob& job_in_hand = job(ahead);
        shared->held_bytes += job_bytes_;
        PackedData packed;
        shared.unlocked([&] { packed = pack_one(job_in_hand, run_deflater(), limit_bytes_); });
        put_result(*shared, ahead, std::move(packed));
    }
    shared.wait_until([slot](const Shared& s) { return s.slot_ready[slot] != 0; }, writer);
    PackedData result = std::move(shared->slots[slot]);
    shared->slots[slot] = PackedData{};
    shared->slot_ready[slot] = 0;
    shared->held_bytes -= result.bytes.capacity();
    ++taken_;
    call_workers(shared, 1);
    shared.release();
    release_taken_block();
    return result;
}

bool PackAhead::job_can_start(const Shared& shared) const {
    return shared.next_job < job_count_ && shared.next_job < taken_ + window_ &&
           shared.held_bytes + job_bytes_ <= byte_cap_;
}

void PackAhead::call_workers(SharedState::Held& shared, std::size_t least) {
    // Above half the window the writer has work for longer than a worker takes to
    // wake: the workers running fill the window, and the sleeping ones stay asleep.
    const unsigned sleeping = shared.waiting(sleeping_workers);
    if (sleeping <= shared->called || !job_can_start(*shared) ||
        shared->next_job - taken_ > window_ / 2) {
        return;
    }
    const std::size_t can_start = std::min(job_count_, taken_ + window_) - shared->next_job;
    const std::size_t wanted = std::max(least, can_start / wake_batch);
    if (wanted <= shared->called) return;
    const auto calls = static_cast<unsigned>(
        std::min<std::size_t>(sleeping - shared->called, wanted - shared->called));
    shared->called += calls;
    shared.wake(calls, sleeping_workers);
}

void PackAhead::put_result(Shared& shared, std::size_t index, PackedData result) const {
    shared.held_bytes += result.bytes.capacity();
    shared.held_bytes -= job_bytes_;
    shared.slots[index % window_] = std::move(result);
    shared.slot_ready[index % window_] = 1;
}

void PackAhead::release_taken_block() noexcept {
    if (taken_ % job_block_jobs != 0) return;
    std::vector<PackJob> block;  // freed once the lock is let go
    auto shared = shared_.hold();
    block.swap(job_blocks_[taken_ / job_block_jobs - 1]);
}

void PackAhead::work() noexcept {
    compress::Deflater deflater;
    for (;;) {
        std::size_t index;
        const PackJob* job_in_hand;
        // Called from its sleep: the next worker is called, if at all, once this one
        // has packed a file, so that the writer's lead shows what the ones awake do.
        bool called = false;
        {
            auto shared = shared_.hold();
            // A job in progress counts at the most it can hold until it is done. With
            // every job taken up the worker waits, idle, to be stopped: ending a
            // thread while the writer writes on costs the writer's CPU too.
            if (!shared->stopping && !job_can_start(*shared)) {
                for (;;) {
                    shared.wait(sleeping_workers);
                    if (shared->stopping || job_can_start(*shared)) break;
                    // Called for nothing: the next call may come.
                    if (shared->called > 0) --shared->called;
                }
                called = true;
            }
            if (shared->stopping) return;
            index = shared->next_job++;
            job_in_hand = &job(index);
            shared->held_bytes += job_bytes_;
        }
        PackedData result = pack_one(*job_in_hand, deflater, limit_bytes_);
        auto shared = shared_.hold();
        put_result(*shared, index, std::move(result));
        // The writer wakes only for the very result it waits for.
        shared.wake_if_ready(writer);
        if (called) {
            if (shared->called > 0) --shared->called;
            call_workers(shared, 1);
        }
    }
}

PackedData PackAhead::pack_one(const PackJob& job, compress::Deflater& deflater,
                               std::uint64_t limit_bytes) noexcept {
    if (job.left_to_writer) return PackedData{};
    try {
        return pack_into_memory(job, seekable_, deflater, limit_bytes);
    } catch (...) {
        return PackedData{};  // the writer packs it and meets the trouble itself
    }
}

}  // namespace tavro::archive
