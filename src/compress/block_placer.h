#pragma once
// Places the block ends of the one-thread run on the joined symbols of the parallel
// parse. The block stage's tests need only the block's symbol and match counts, its
// distance codes' cost and the bytes it covers, which the segments' running totals
// give at any symbol, so the placer jumps from one test point (every
// early_end_interval symbols of a block) to the next instead of walking the symbols.
#include <cstdint>
#include <memory>
#include <vector>

#include "compress/parallel_jobs.h"

namespace tavro::compress {

// Where the one-thread run's window starts when it records a symbol at the loop top
// `at` (one past the symbol's start) or ends the input there: it slides at the
// first loop top 65275 bytes or more into it, or 65274 when the input ends within
// the next 262 bytes.
std::uint64_t window_origin_at(std::uint64_t at, std::uint64_t input_end);

class BlockPlacer {
public:
    // The units [from, to) of the segment's parse, which go on from `position`;
    // at_end: they end the input, which ends at input_end.
    void take(const std::shared_ptr<SegmentJob>& segment, std::uint32_t from, std::uint32_t to,
              bool at_end = false);
    // The end of input: the last block.
    void finish();

    std::uint64_t input_end = UINT64_MAX;             // the end of input, once known
    std::uint64_t position = 0;                       // where the next symbol starts
    std::uint64_t origin = 0;                         // where the current block starts
    std::vector<std::unique_ptr<BlockJob>> complete;  // blocks placed, to be taken away

private:
    void close_block(std::uint64_t last_symbol_start, bool last);
    void start_block();

    // The current block's totals so far.
    std::uint32_t symbols_ = 0;
    std::uint32_t matches_ = 0;
    std::uint32_t distance_bits_ = 0;
    std::unique_ptr<BlockJob> block_;
    bool first_ = true;
};

}  // namespace tavro::compress
