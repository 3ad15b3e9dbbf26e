// Deciding the number of packing threads and handing the run's files to them.
#include "driver/packing_threads.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "archive/memory_packer.h"
#include "archive/pack_ahead.h"
#include "archive/packer.h"
#include "compress/parallel_deflater.h"
#include "driver/run_state.h"
#include "driver/stdout_mode.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// The packing threads of the run, while they run. They are this file's alone: the
// clean-up of a fatal error reaches them through stop_packing_threads.
struct PackingThreads {
    // The workers packing ahead of the writer; none on one thread.
    std::unique_ptr<archive::PackAhead> pack_ahead;
    // The deflater of the entries the writer streams itself, on all the run's
    // threads (streaming_threads), made at the first such entry; none on one thread.
    std::unique_ptr<compress::ParallelDeflater> parallel_deflater;
    unsigned streaming_threads = 1;
    // The two above once packing has ended normally: their idle threads are left to
    // the end of the process, and these are never destroyed.
    archive::PackAhead* idle_pack_ahead = nullptr;
    compress::ParallelDeflater* idle_deflater = nullptr;
};
PackingThreads threads_of_run;

// What one thread may hold: a deflater's work area and its share of the results
// that wait for the writer (two per thread, each up to the limit), and its share
// of the parallel deflater's segments while the writer streams an entry.
constexpr std::uint64_t memory_per_thread =
    2 * archive::packed_bytes_bound(archive::pack_ahead_limit_bytes) + (1 << 20) +
    archive::streaming_bytes_per_thread;

// A positive number of threads from TAVRO_THREADS, or 0 when it gives none.
unsigned threads_from_environment() {
    const char* setting = platform::get_env("TAVRO_THREADS");
    if (setting == nullptr || *setting == '\0') return 0;
    unsigned count = 0;
    const char* end = setting + std::strlen(setting);
    const auto [stop, error] = std::from_chars(setting, end, count);
    return error == std::errc() && stop == end ? count : 0;
}

// The job of one entry: a directory's entry and standard input have nothing to
// pack ahead.
archive::PackJob job_for(const NameText& disk_name, const NameText& stored_name, bool regular) {
    const bool directory = archive::is_stored_as_directory(stored_name);
    return {disk_name, directory, directory || disk_name == "-", regular};
}

// Threads ask for the same large blocks again and again (a segment's symbols and
// states, an entry packed into memory). Kept by the allocator, they are not
// faulted in anew each time, and memory is seldom unmapped, which interrupts every
// CPU the run is on. Blocks of mapped_from bytes and more come straight from the
// system when a heap has no room for them. The deflaters' work areas, which are
// wanted as zero pages, are taken from the system apart from this (main()).
// A thread's heap is made with room for a few segments' parses from the start: all
// the threads opening up their heaps at once, in small steps, stalled one another
// at the start of a large file.
void keep_memory_for_threads() {
    constexpr std::size_t mapped_from = 384 << 10;
    constexpr std::size_t trim_above = 64 << 20;
    constexpr std::size_t grow_by = 4 << 20;
    platform::keep_freed_memory(mapped_from, trim_above, grow_by);
}

// Whether the pack-ahead holds the jobs the files found early made, and the
// output it packs for: a file of its own, or standard output as it was then.
bool ahead_is_early = false;
bool early_seekable = false;

// The early pack-ahead goes on as the run's when its jobs are the passes': no old
// entry is packed again (those come first), its output is the one guessed, and
// the files left on the pending list, which the checks only ever shorten, are its
// jobs in order, less some. The jobs of the files the checks took off are dropped.
bool keep_early_packing(bool seekable, const ArchiveState& records, PendingList& pending) {
    for (const auto& entry : records.entries) {
        if (entry->mark == 1) return false;
    }
    if (seekable != early_seekable) return false;
    auto file = pending.files.begin();
    const auto end = pending.files.end();
    threads_of_run.pack_ahead->close_jobs([&](const NameText& disk_name) {
        if (file == end || file->disk_name != disk_name) return false;
        ++file;
        return true;
    });
    return file == end;
}

// The entries the two passes will pack.
std::size_t entries_to_pack(const ArchiveState& records, PendingList& pending) {
    std::size_t count = pending.count();
    for (const auto& entry : records.entries) {
        if (entry->mark == 1) ++count;
    }
    return count;
}

// Workers for the `count` entries the passes will pack; none when one thread
// packs them all (there is only one) or when memory is short.
void start_packing_ahead(unsigned threads, std::size_t count, bool seekable,
                         const ArchiveState& records, PendingList& pending) {
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    if (workers <= 1) return;
    try {
        std::vector<archive::PackJob> jobs;
        jobs.reserve(count);
        for (const auto& entry : records.entries) {
            if (entry->mark != 1) continue;
            jobs.push_back(job_for(entry->disk_name, entry->stored_name, false));
        }
        for (const auto& file : pending.files) {
            jobs.push_back(job_for(file.disk_name, file.stored_name, file.regular));
        }
        threads_of_run.pack_ahead =
            std::make_unique<archive::PackAhead>(std::move(jobs), workers, seekable);
    } catch (const std::bad_alloc&) {
        threads_of_run.pack_ahead.reset();  // without memory to spare, one thread packs
    }
}

}  // namespace

void take_work_areas_from_the_system() {
    compress::use_work_area_source({platform::take_zero_pages, platform::release_zero_pages});
}

unsigned packing_threads() {
    unsigned threads = threads_from_environment();
    if (threads == 0) {
        // The main thread reads and writes for all the workers: with many of them
        // that is about a CPU's work, which it should not have to win from them.
        constexpr unsigned cpus_with_one_for_the_writer = 8;
        const unsigned cpus = platform::usable_cpu_count();
        threads = cpus >= cpus_with_one_for_the_writer ? cpus - 1 : cpus;
    }
    const std::uint64_t memory = platform::available_memory_bytes();
    if (memory != 0) {
        threads = static_cast<unsigned>(std::min<std::uint64_t>(
            threads, std::max<std::uint64_t>(1, memory / memory_per_thread)));
    }
    // Under a limit of address space, a thread's stack and heap count as well, and
    // half of what is left stays for the writer and the one-thread path: a run that
    // started more threads than the limit holds would fail where one thread does not.
    const std::uint64_t space = platform::available_address_space_bytes();
    if (space != 0) {
        const std::uint64_t per_thread =
            memory_per_thread + platform::address_space_per_thread_bytes();
        threads = static_cast<unsigned>(
            std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, space / 2 / per_thread)));
    }
    return threads;
}

bool room_for_a_helper_thread() {
    const std::uint64_t space = platform::available_address_space_bytes();
    return space == 0 || space >= platform::address_space_per_thread_bytes() + memory_per_thread;
}

void EarlyPacking::added(const PendingFile& file) noexcept {
    if (given_up_) return;
    try {
        const archive::PackJob job = job_for(file.disk_name, file.stored_name, file.regular);
        if (!threads_of_run.pack_ahead) {
            // One file alone is packed as the writer's, as it always was.
            if (!first_) {
                first_ = job;
                return;
            }
            const unsigned threads = packing_threads();
            if (threads <= 1) {
                given_up_ = true;
                return;
            }
            keep_memory_for_threads();
            // The new archive is a file of the run's own, which can always be
            // repositioned; standard output is what it is already.
            early_seekable = !in_stdout_mode() || !platform::stream_is_pipe_or_device(stdout);
            threads_of_run.pack_ahead =
                std::make_unique<archive::PackAhead>(threads, early_seekable);
            ahead_is_early = true;
            threads_of_run.pack_ahead->add_job(*first_);
        }
        threads_of_run.pack_ahead->add_job(job);
    } catch (const std::bad_alloc&) {
        give_up();  // the workers start once every name is known, if memory allows
    }
}

bool EarlyPacking::repack(const std::string& lookup_name, const NameText& disk_name,
                          bool dos_flag) {
    const bool marked = old_entries_.repack(lookup_name, disk_name, dos_flag);
    if (marked) give_up();
    return marked;
}

bool EarlyPacking::repack_other_case(const std::string& lookup_name, const NameText& disk_name,
                                     bool dos_flag) {
    const bool marked = old_entries_.repack_other_case(lookup_name, disk_name, dos_flag);
    if (marked) give_up();
    return marked;
}

bool EarlyPacking::mark_matching(const std::string& pattern) {
    const bool marked = old_entries_.mark_matching(pattern);
    if (marked) give_up();
    return marked;
}

void EarlyPacking::give_up() noexcept {
    given_up_ = true;
    if (ahead_is_early) threads_of_run.pack_ahead.reset();
    ahead_is_early = false;
}

void start_packing_threads(bool seekable, const ArchiveState& records, PendingList& pending) {
    if (ahead_is_early && !keep_early_packing(seekable, records, pending)) {
        threads_of_run.pack_ahead.reset();
    }
    ahead_is_early = false;
    const std::size_t count = entries_to_pack(records, pending);
    if (count == 0) return;
    const unsigned threads = packing_threads();
    if (threads <= 1) return;
    keep_memory_for_threads();
    if (!threads_of_run.pack_ahead) start_packing_ahead(threads, count, seekable, records, pending);
    threads_of_run.streaming_threads = threads;
}

compress::ParallelDeflater* streaming_deflater() {
    if (threads_of_run.streaming_threads > 1 && !threads_of_run.parallel_deflater) {
        // The codec starts its threads through the platform's starter, so that they
        // never take SIGINT or SIGTERM.
        threads_of_run.parallel_deflater.reset(new (std::nothrow) compress::ParallelDeflater(
            threads_of_run.streaming_threads, {}, platform::start_thread));
        if (!threads_of_run.parallel_deflater) threads_of_run.streaming_threads = 1;
    }
    return threads_of_run.parallel_deflater.get();
}

archive::PackAhead* packing_ahead() {
    return threads_of_run.pack_ahead.get();
}

bool packing_threads_run() {
    return threads_of_run.pack_ahead || threads_of_run.parallel_deflater ||
           threads_of_run.streaming_threads > 1;
}

void stop_packing_threads() {
    threads_of_run.pack_ahead.reset();
    threads_of_run.parallel_deflater.reset();
    threads_of_run.streaming_threads = 1;
}

void let_packing_threads_go() {
    // Idle, and holding nothing the archive needs, the threads and their memory are
    // left to the end of the process, which takes them at once: ending the threads
    // and unmapping their memory one by one, with every CPU they ran on interrupted
    // each time, was slow.
    threads_of_run.idle_pack_ahead = threads_of_run.pack_ahead.release();
    threads_of_run.idle_deflater = threads_of_run.parallel_deflater.release();
    threads_of_run.streaming_threads = 1;
}

}  // namespace tavro::driver
