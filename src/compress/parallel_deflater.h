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
// overrun, twice) and its blocks' codes; 1.5 x threads + 4 segments are in flight.
// With the work areas and the blocks waiting to be written, that is a fixed amount
// per thread and a fixed amount besides, for an input of any size.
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
