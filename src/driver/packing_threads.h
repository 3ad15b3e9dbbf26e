#pragma once
// The run's threads, and the threads that pack a run's files: how many, and the
// work they get.
//
// A run has up to four kinds of thread. The main thread reads the old archive and
// the files, writes the new archive strictly in its designed order, coordinates
// every other thread and alone ends the run. When more than one thread is to pack,
// pack-ahead workers (archive/pack_ahead.*) pack small files into memory ahead of
// the writer, and the parallel deflater's pool (compress/worker_pool.*,
// parallel_deflater.*, parallel_jobs.*) parses and codes the large entries the
// writer streams; on POSIX one background sync thread (archive/background_sync.*)
// puts the new archive on the disk while it grows. platform::start_thread starts
// each of them born with SIGINT and SIGTERM blocked, so that the interrupt handler
// runs on the main thread, and none of them ever ends the process: workers hand
// failures back as results, which the main thread meets at the entry's own turn,
// as one thread would. What the threads hold is bounded per thread, whatever the
// size of the run, and their results are taken in the archive's one order, so that
// the bytes are the same on any number of threads. One thread is the sequential
// path, with no workers at all.
//
// Starting and stopping.
// - The background sync: run() starts it (sync_in_background) when the new archive
//   goes to a file of its own that can be repositioned, before the packing threads
//   start_packing_threads starts (an early pack-ahead runs already; under a limit
//   of address space its threads count against the room the sync needs).
//   close_output ends it (end_background_sync waits for the round in progress and
//   joins the thread) before the complete file gets its name; end_run_early ends
//   it on a fatal error. Windows has none.
// - Pack-ahead workers: while the names are still being found, EarlyPacking starts
//   the pack-ahead at the second file registered and a worker with each file after
//   it, up to packing_threads() (see "Packing while the names are found" below).
//   Otherwise start_packing_threads, right after the background sync, when
//   packing_threads() gives more than one and there are two entries or more to
//   pack: one worker per thread and no more than entries, over one job per entry in
//   the passes' order. A start the system refuses leaves fewer workers, or none.
// - The pool: streaming_deflater(), at the first entry the writer streams itself,
//   makes the ParallelDeflater, whose constructor starts streaming_threads workers
//   (packing_threads()'s count, whatever the pack-ahead got) through the starter
//   handed to it, platform::start_thread.
// - stop_packing_threads destroys both, which joins their threads. end_run_early
//   calls it first on a fatal error, before anything the workers read goes away,
//   and pack_again_on_one_thread before it packs again an entry that ran out of
//   memory. At the normal end of the passes let_packing_threads_go leaves both,
//   idle, to the end of the process instead.
// The two families may work at once: while the writer streams an entry through the
// pool, the pack-ahead workers awake go on with the entries after it until their
// window is full, and then sleep.
//
// What each owns.
// - The main thread owns the run's records, both archives' streams, and the
//   PackAhead and ParallelDeflater (packing_threads.cpp keeps them). It packs itself
//   an entry no worker has taken up yet (on run_deflater()), and while the result it
//   needs is still being packed it packs the next ones nobody has taken up into
//   their slots, as a worker would, on the same deflater. Inside the parallel
//   deflater it reads the input, joins the parses, places the blocks, writes their
//   codes and parses again, on a work area of its own, a segment whose speculative
//   parse never met its neighbour's.
// - A pack-ahead worker owns its Deflater and, while it packs, the file it reads
//   and the result it builds; the result goes into the slot of its job under the
//   PackAhead's lock and moves out to the writer in take_next. The workers only
//   read the jobs; the writer frees them a block at a time once it has taken them.
// - A pool worker owns one work area (DeflateState) and runs jobs the coordinator
//   owns: a SegmentJob, held by the coordinator until it is joined and by every
//   block whose symbols lie in it until that block is written, or a BlockJob, held
//   until it is written. A segment job reads the coordinator's input, which keeps
//   every part that a job or an unwritten block may still need.
// - The background sync owns nothing of the run's: it syncs the new archive by its
//   descriptor, which the writer closes only after ending the thread, and shares
//   only how far to sync and whether a round failed.
//
// Waiting. Every thread waits through one primitive, the watched value
// (compress/watched_value.h): a value under one lock that a thread waits on until
// it is what the thread needs, in a group of its own (the workers apart from the
// one thread they serve), woken only for what it waits for. Each family keeps one:
// - Pack-ahead: the window (PackAhead::Shared): the writer waits in its group for
//   the result of the job it takes, and a worker that stores that very result wakes
//   it (wake_if_ready); the sleeping workers wait in theirs until they are called
//   (wake), as many as the jobs that can start keep busy, by the writer or by a
//   worker called before.
// - The pool: the queues (WorkerPool::Queues): the workers wait in their group for
//   a job, each submit waking one, the lock still held (woken after it, they slept
//   on an empty queue twice as often); the coordinator waits in its own for the
//   job it joins or for the pool to be idle, and hears only of that.
// - The background sync: how far the writer wants the write-back started; the
//   thread waits until that is past what it has started, or for the stop.
// Beyond these, the main thread joins a family's threads once it has told them
// to stop, and the interrupts' own waits are the platform's (Windows' handler
// thread waits for held steps in a critical section; see "A signal" below).
//
// Bounds, each set by the thread count and none by the run's size.
// - Pack-ahead: a window of results may wait for the writer, a fixed number per
//   worker and never fewer than a fixed least, holding at most a fixed number per
//   worker of results at packed_bytes_bound(pack_ahead_limit_bytes), a job in
//   progress counted at that bound; a worker reads no more of a file than the limit
//   and one byte, and leaves a larger file to the writer (pack_ahead.h).
// - The pool: max_segments segments in flight and max_blocks blocks handed over
//   and not yet written, each a fixed number per worker and a few besides, before
//   the writer waits for the oldest, and the input from the oldest position any of
//   them still needs (parallel_deflater.h).
// - Per thread, memory_per_thread (packing_threads.cpp) budgets its share of the
//   pack-ahead's results, a deflater's work area and streaming_bytes_per_thread for
//   the pool's segments; packing_threads() gives no more threads than the memory
//   available holds at that rate, nor than half the address space left holds
//   with each thread's stack and heap besides.
// - The background sync: one fdatasync per background_round_bytes of write-back
//   started at most; rounds asked for while one runs make one.
//
// Order. The archive is written in the order of the passes (the marked old
// entries, then the pending files), whatever finishes first.
// - Pack-ahead jobs are in that order: the workers take them up in it, a result
//   waits in its job's slot, and the writer takes them in it, naming the file it
//   packs next (take_next). A job order that ever differed from the writer's ends
//   the run as an internal fault ("packed ahead for another file") rather than
//   put one file's bytes under another's name.
// - The pool runs its jobs first in, first out, blocks ahead of parses (the output
//   waits for them); the coordinator joins the segments front to back and writes
//   the blocks in their order, which gives the one-thread Deflater's stream to the
//   bit.
//
// Packing while the names are found. Finding the names is the main thread's
// alone, and on a tree of small files it took a tenth of the run with every other
// thread idle; so the workers pack the files in the order they are registered,
// which is the new files' order in the archive, while the rest are still looked
// for. Nothing the run says or writes moves: the main thread, which alone prints,
// still finds every name, runs every check that needs them all and only then
// writes, and the results wait in the window, bounded as before, until the checks
// have passed. What needs every name:
// - Two files for one stored name, found late: the check runs where it always ran
//   and ends the run (end_run_early joins the workers first): nothing has been
//   written, and what was packed is let go. Exact repeats of a disk name leave the
//   first one registered, whose job it is; the later one's job is dropped.
// - Old entries packed again come before every new file: the first name that marks
//   one (EarlyPacking stands between the registry and the old entries), also a new
//   name taking an old entry of another letter case once every name is in, ends
//   the early pack-ahead there, and the workers start once every name is known, as
//   before. Work lost: what the window held, once.
// - The archive itself is never registered; a name of it the selection drops (a
//   file that vanished since, the archive under another letter case) has its job
//   dropped: start_packing_threads walks the pending list, which the checks only
//   ever shorten, against the jobs in order, drops the ones left out and closes
//   the list; the writer passes over dropped jobs, naming still the file it packs.
//   The walk failing, or an output other than the one guessed (a file of the run's
//   own, or standard output as it was), discards the early pack-ahead.
// - "name not matched" is a warning the main thread prints as it finds the names;
//   "Nothing to do!" ends the run before anything is opened for writing, as
//   before, with the workers joined.
// - The long-name list pairs each new file with its next line at the file's turn
//   in the writer's pass, over the files kept, as before; a stored name it turns
//   into a directory's leaves the result unused (packed_in_memory).
// A worker that read a file the run then drops has only read it.
//
// How a run ends.
// - Success: after the passes every result has been taken and every deflate has
//   waited for its jobs, so no packing thread works; let_packing_threads_go leaves
//   the idle threads to the end of the process, which takes them at once.
//   close_output joins the background sync before the new archive gets its name.
// - An error: no worker ends the run. A pack-ahead worker that cannot pack a file
//   leaves it to the writer, which packs it at its turn and meets the failure
//   itself; a pool job that fails marks itself, and the deflate waits for all its
//   jobs and returns the error; a failed sync round is kept for end_background_sync
//   to report. Only the main thread calls fatal(), and never inside a deflate;
//   its clean-up, end_run_early, stops and joins the packing threads (a worker
//   finishes the file in hand), ends the background sync, and only then closes
//   and removes the temporary file. An entry that ran out of memory while threads
//   ran is packed again on one thread where its file can be read again and the
//   output go back to the entry's start, so that the run fails only where one
//   thread would.
// - A signal: SIGINT and SIGTERM reach only the main thread, every other thread
//   being born with them blocked (Windows runs the handler on a thread of its own,
//   which waits while the interrupts are held). The handler joins nothing: it
//   removes the temporary file by the name kept for it (one not named yet vanishes
//   by itself), reports within ending_patience_ms and ends the process, which
//   takes every thread wherever it is. No thread but the main one touches the old
//   archive or the archive's name, so the old bytes stay as they were; once the
//   new archive is in place, a signal ends the run with the status it had earned.
//   While the interrupts are held (the new archive getting its name or taking the
//   old one's place, the background sync being joined), a signal waits for the
//   release.
#include <optional>
#include <string>

#include "archive/memory_packer.h"
#include "archive/pack_ahead.h"
#include "archive/records.h"
#include "compress/parallel_deflater.h"
#include "files/pending.h"

namespace tavro::driver {

// Packing while the names are still being found: told of every file registered
// and standing between the registry and the old entries, it starts the pack-ahead
// at the second file and hands it each file as it comes, until an old entry is
// marked for packing again. start_packing_threads then keeps or discards it.
class EarlyPacking final : public files::NewFiles, public files::OldEntries {
public:
    explicit EarlyPacking(files::OldEntries& old_entries) : old_entries_(old_entries) {}
    void added(const PendingFile& file) noexcept override;
    bool repack(const std::string& lookup_name, const NameText& disk_name, bool dos_flag) override;
    bool repack_other_case(const std::string& lookup_name, const NameText& disk_name,
                           bool dos_flag) override;
    bool mark_matching(const std::string& pattern) override;

private:
    // The workers go, and no file is handed on from now.
    void give_up() noexcept;
    files::OldEntries& old_entries_;
    std::optional<archive::PackJob> first_;  // held until a second file comes
    bool given_up_ = false;
};

// The deflaters' work areas come from fresh pages of the system for the rest of
// the process. The heaps the threads' allocator keeps have room at their tops
// (keep_freed_memory), and a work area carved from there is cleared and made
// resident whole: half a MiB a thread where a run of small files touches a few
// pages. Called by the program before anything else; tests keep the codec's own.
void take_work_areas_from_the_system();

// TAVRO_THREADS when it is a positive number, else the CPUs the process may run
// on; never more than memory allows.
unsigned packing_threads();

// Whether a thread besides the packing ones (the background sync) leaves room for
// one thread's packing under a limit of address space. Without the check such a
// thread started only under a limit large enough for its stack, and took from the
// packing what it needed: a run failed for memory where a smaller limit, which kept
// the thread from starting, let it succeed.
bool room_for_a_helper_thread();

// When more than one thread is to pack: starts workers on the entries the two
// passes will pack, in the order they will pack them (marked old entries, then
// the pending files), no more workers than entries, and lets the writer have the
// parallel deflater. seekable: whether the new archive's output can be
// repositioned; records and pending: the old entries and the files to add.
void start_packing_threads(bool seekable, const ArchiveState& records, PendingList& pending);

// The deflater of the entries the writer streams itself (larger files and
// standard input) on all the run's threads, made at the first such entry; none on
// one thread, or without memory for it (the writer then streams on one thread).
compress::ParallelDeflater* streaming_deflater();

// The workers packing ahead of the writer, while they run; none on one thread.
archive::PackAhead* packing_ahead();

// Whether any packing thread runs (workers or the deflater's), or may be started.
bool packing_threads_run();
// Stops and joins every packing thread, the workers and the deflater's; the rest
// of the run packs on one thread.
void stop_packing_threads();
// At the normal end of the packing: the idle packing threads are left to the end
// of the process; the rest of the run packs on one thread.
void let_packing_threads_go();

}  // namespace tavro::driver
