#pragma once
// The deflater of one large input on several threads, with the bytes of the
// one-thread Deflater to the bit.
//
// The input is cut into segments at multiples of 32 KiB. A worker parses each
// segment with a fresh lazy state, its hash chains rebuilt from the 32 KiB before
// it, and runs a little past the segment's end. Every position is in the hash
// chains, so a parse is a function of the input, the position and the lazy state:
// where the exact parse of the segment before (exact by induction from the start)
// and the speculative parse of this one reach the same position in the same state,
// the two are the same from there on and are joined. Where they do not meet within
// the overrun (periodic data keeps a parse in its phase), the segment is parsed
// again from the exact state, so correctness never depends on the overrun.
// One sequential pass over the joined symbols then places the block ends exactly
// where the one-thread run places them, and workers build and encode the blocks,
// which are joined at their bit offsets.
//
// Contract of deflate(): that of Deflater::deflate (deflater.h), with two
// differences: the input is read ahead of the output, by up to the bound below, and
// after a write failure more input may have been read than was written. Levels
// 1..3 and inputs shorter than two segments go through the one-thread Deflater.
//
// Memory: each segment in flight holds its input (the segment, the window before it
// and the parse's lookahead and overrun after it), its symbols (at most 2 bytes per
// input byte), the states where it may meet its neighbours (a LoopState per byte of
// overrun, twice) and its blocks' codes; 2 x threads + 4 segments are in flight,
// and a segment's input per thread is read ahead besides.
// With the work areas and the blocks waiting to be written, that is a fixed amount
// per thread and a fixed amount besides, for an input of any size.
//
// Threads. The workers (worker_pool.h), one work area each, start in the
// constructor through the caller's ThreadStarter and stay, idle between inputs,
// until the deflater is destroyed; with none, every input takes the one-thread
// path. The thread that calls deflate() is the coordinator: it alone reads the
// input, makes and joins the segments, places the blocks and writes the output,
// and it parses again a segment whose speculative parse did not meet, on a work
// area of its own.
//
// Ownership. The coordinator makes each segment's job (a SegmentJob, shared) and
// keeps it in its queue of segments in flight until the segment is joined; its
// parse (symbols and loop tops) lives in the job. Every block whose symbols lie in
// a segment holds that segment's job until the block is written, so a parse is
// freed when its last block is; a speculative parse that did not meet is dropped
// when the exact one takes its place. A block's job (a BlockJob) comes from the
// placer, waits with the coordinator in block order and is freed once its codes
// are written. A segment's input is a list of pieces of the coordinator's input
// stream, which lets go of everything before the oldest position still needed
// (the oldest block not yet written, the block being placed, the window of the
// oldest segment not yet joined) after every step; the chunks it lets go are kept
// for the next input, a few of them.
//
// Bounds in flight, set by the workers the pool got (Run::steps): max_segments
// segments made and not yet joined, twice as many as the workers and a few
// besides, and max_blocks blocks handed over and not yet written, a few per
// worker, beyond which the coordinator waits for the oldest block before it goes
// on. The input is read ahead to where the newest segment's parse may look and,
// past the first segments, a full segment per worker further, to find the input's
// end while there is time to cut the last segments finer (Run::segment_size_from):
// the last parses then end about together.
//
// Order. The pool runs its jobs first in, first out, the blocks ahead of the parses
// (the output waits for them); the coordinator joins the segments front to back
// and writes the blocks in their order.
//
// A failed job (out of memory, or an internal fault: ok false) ends the deflate at
// the coordinator's next look at it: no more jobs are made, the coordinator waits
// until the pool has run every job it was given (they point into this deflate),
// and deflate() returns the error, OutOfMemory unless the output failed (or a
// stored block's input was gone). A read error ends the input like its end and is
// reported as ReadFailure once the rest has succeeded. An allocation that fails on
// the coordinator ends the deflate the same way. No worker ends anything: the
// workers stay for the next input.
//
// Where the speculative parse of a segment starts (choose_speculative_start): at
// the segment's nominal start, unless the input says where a fresh parse will soon
// be in step with the exact one. In a run of one byte the parse is locked in
// full-length matches in the phase set where the run began, and a fresh parse meets
// it only where the run ends: a run that ends within the look-ahead (half a
// segment, max_distance at most) makes the parse start where it ends; a run that
// goes on makes it start in that phase, counted from the run's start. Otherwise,
// once an exact parse has been locked in full-length matches (periodic data), the
// parse starts in that phase. A start that guesses wrong costs a parse again, never
// a byte of the output.
//
// The block ends are the one-thread run's: BlockPlacer re-models its block
// decisions on the joined symbols, from running totals of each parse: the same
// early-end rule (block_ends_early) at the same test points, and the end at
// max_block_symbols. It re-models the window's slides too (window_origin_at), to
// tell whether a block's input would still be in the window, which decides
// whether the block may be stored.
#include <cstdint>
#include <memory>
#include <new>

#include "compress/deflater.h"
#include "compress/stream_io.h"
#include "compress/thread_starter.h"

namespace tavro::compress {

struct ParallelShape {
    // Multiples of 32 KiB; tests make them small so that every boundary case occurs.
    unsigned segment_bytes = 128u << 10;
    // How far past its end a segment's parse runs to meet the next one's.
    unsigned sync_bytes = 4u << 10;
};

class ParallelDeflater {
public:
    // threads: the workers to use (at least 1; the calling thread coordinates). They
    // start here, through start_thread.
    explicit ParallelDeflater(unsigned threads, ParallelShape shape = {},
                              ThreadStarter start_thread = start_plain_thread) noexcept;
    ~ParallelDeflater();
    ParallelDeflater(const ParallelDeflater&) = delete;
    ParallelDeflater& operator=(const ParallelDeflater&) = delete;

    [[nodiscard]] DeflateResult deflate(InputSource input, OutputSink output,
                                        const DeflateOptions& options) noexcept;

    // Counts of the last deflate, for tests and measurements.
    struct Counts {
        std::uint64_t segments = 0;  // segments parsed speculatively
        std::uint64_t reparsed = 0;  // segments parsed again from the exact state
        std::uint64_t blocks = 0;
    };
    Counts last_counts() const noexcept;

    struct Impl;  // opaque

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::compress
