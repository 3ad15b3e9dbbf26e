// The workers that pack ahead of the writer, and the hand-over of their results
// in job order.
#include "archive/pack_ahead.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/platform.h"

namespace tavro::archive {

PackAhead::PackAhead(std::vector<PackJob> jobs, unsigned threads, bool seekable,
                     PackAheadShape shape)
    : job_count_(jobs.size()),
      seekable_(seekable),
      limit_bytes_(shape.limit_bytes),
      job_bytes_(packed_bytes_bound(shape.limit_bytes)),
      window_(results_per_worker * threads + 1),
      byte_cap_(2 * std::uint64_t{threads} * job_bytes_) {
    job_blocks_.reserve((job_count_ + job_block_jobs - 1) / job_block_jobs);
    for (std::size_t first = 0; first < job_count_; first += job_block_jobs) {
        const std::size_t count = std::min(job_block_jobs, job_count_ - first);
        const auto from = jobs.begin() + static_cast<std::ptrdiff_t>(first);
        job_blocks_.emplace_back(
            std::make_move_iterator(from),
            std::make_move_iterator(from + static_cast<std::ptrdiff_t>(count)));
    }
    jobs = std::vector<PackJob>();
    slots_.resize(window_);
    slot_ready_.assign(window_, 0);
    // Nothing may throw once a worker runs: a joinable thread destroyed by an
    // exception ends the process. The room for them comes first, then each start
    // that fails leaves fewer workers; the writer packs what none takes up.
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            if (shape.before_start != nullptr) shape.before_start(i);
            // Born with the interrupts blocked: they are the writer's, whose handler
            // removes the temporary file.
            workers_.push_back(platform::start_thread([this] { work(); }));
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    if (workers_.empty()) {
        // Nobody packs ahead: every job is left to the writer at once.
        next_job_ = job_count_;
    }
}

PackAhead::~PackAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

std::uint64_t PackAhead::held_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_bytes_;
}

PackedData PackAhead::take_next(const NameText& disk_name, bool& wrong_file) {
    const std::size_t index = taken_;
    wrong_file = job(index).disk_name != disk_name;
    if (wrong_file) return PackedData{};
    std::unique_lock<std::mutex> lock(mutex_);
    // A job no worker will take up (there are none) is the writer's.
    if (workers_.empty()) {
        ++taken_;
        release_taken_block();
        return PackedData{};
    }
    // Not taken up yet (every worker is idle or still waking): the writer packs it
    // at once, as one thread would, rather than wait for a worker to come to it.
    if (next_job_ == index) {
        ++next_job_;
        ++taken_;
        const bool call = call_a_worker();
        lock.unlock();
        if (call) room_.notify_one();
        PackedData result =
            pack_one(index, run_deflater(), std::min(limit_bytes_, pack_in_place_limit_bytes));
        release_taken_block();
        return result;
    }
    if (slot_ready_[index % window_] == 0) {
        writer_waits_ = true;
        result_ready_.wait(lock, [&] { return slot_ready_[index % window_] != 0; });
        writer_waits_ = false;
    }
    PackedData result = std::move(slots_[index % window_]);
    slots_[index % window_] = PackedData{};
    slot_ready_[index % window_] = 0;
    held_bytes_ -= result.bytes.capacity();
    ++taken_;
    const bool call = call_a_worker();
    lock.unlock();
    if (call) room_.notify_one();
    release_taken_block();
    return result;
}

bool PackAhead::job_can_start() const {
    return next_job_ < job_count_ && next_job_ < taken_ + window_ &&
           held_bytes_ + job_bytes_ <= byte_cap_;
}

bool PackAhead::call_a_worker() {
    // Above half the window the writer has work for longer than a worker takes to
    // wake: the workers running fill the window, and the sleeping ones stay asleep.
    if (sleeping_ == 0 || waking_ || !job_can_start() || next_job_ - taken_ > window_ / 2) {
        return false;
    }
    waking_ = true;
    return true;
}

void PackAhead::release_taken_block() noexcept {
    if (taken_ % job_block_jobs != 0) return;
    std::vector<PackJob>().swap(job_blocks_[taken_ / job_block_jobs - 1]);
}

void PackAhead::work() noexcept {
    compress::Deflater deflater;
    for (;;) {
        std::size_t index;
        // Called from its sleep: the next worker is called, if at all, once this one
        // has packed a file, so that the writer's lead shows what the ones awake do.
        bool called = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A job in progress counts at the most it can hold until it is done. With
            // every job taken up the worker waits, idle, to be stopped: ending a
            // thread while the writer writes on costs the writer's CPU too.
            if (!stopping_ && !job_can_start()) {
                ++sleeping_;
                for (;;) {
                    room_.wait(lock);
                    if (stopping_ || job_can_start()) break;
                    waking_ = false;  // called for nothing: the next call may come
                }
                --sleeping_;
                called = true;
            }
            if (stopping_) return;
            index = next_job_++;
            held_bytes_ += job_bytes_;
        }
        PackedData result = pack_one(index, deflater, limit_bytes_);
        bool wake_writer;
        bool call = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_bytes_ += result.bytes.capacity();
            held_bytes_ -= job_bytes_;
            slots_[index % window_] = std::move(result);
            slot_ready_[index % window_] = 1;
            wake_writer = writer_waits_ && index == taken_;
            if (called) {
                waking_ = false;
                call = call_a_worker();
            }
        }
        if (wake_writer) result_ready_.notify_one();
        if (call) room_.notify_one();
    }
}

PackedData PackAhead::pack_one(std::size_t index, compress::Deflater& deflater,
                               std::uint64_t limit_bytes) noexcept {
    const PackJob& job = this->job(index);
    if (job.left_to_writer) return PackedData{};
    try {
        return pack_into_memory(job, seekable_, deflater, limit_bytes);
    } catch (...) {
        return PackedData{};  // the writer packs it and meets the trouble itself
    }
}

}  // namespace tavro::archive
