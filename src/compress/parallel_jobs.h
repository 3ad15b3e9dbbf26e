#pragma once
// The two jobs of the parallel deflater: parsing one segment of the input into
// symbols, and building and coding one block from its symbols.
#include <cstdint>
#include <memory>
#include <vector>

#include "compress/match_engine.h"
#include "compress/segment_parse.h"
#include "compress/trees.h"
#include "compress/worker_pool.h"

namespace tavro::compress {

struct ByteSpan {
    const std::uint8_t* bytes;
    std::size_t length;
};

// Running totals over a parse's symbols, up to a symbol boundary: what placing the
// block ends needs.
struct SymbolTotals {
    std::uint32_t symbols = 0;
    std::uint32_t units = 0;
    std::uint32_t matches = 0;
    std::uint32_t distance_bits = 0;  // early_end_distance_bits of each match's distance
    std::uint64_t bytes = 0;          // input covered
    unsigned last_length = 0;         // of the last symbol counted
};

// Parses the input from `start` on, either the whole input's start, a fresh lazy
// state (a speculative parse, to be joined where it meets the exact one) or the
// exact state a previous parse stopped in.
struct SegmentJob final : PoolJob {
    LevelParams params{};
    std::uint64_t start = 0;
    LoopState entry;                  // the lazy state at start
    std::uint64_t window_origin = 0;  // input position of the input's start; the window's
    // The input from window_origin to where the parse needs it, in pieces of the
    // stream's memory, which stays until the job is done.
    std::vector<ByteSpan> input;
    std::uint64_t symbol_bytes = 0;  // the most input bytes the parse covers
    bool input_is_all = false;       // input ends where the whole input ends
    // The part of the input whose CRC the job sums (in input positions), and the sum.
    std::uint64_t crc_from = 0;
    std::uint64_t crc_to = 0;
    std::uint32_t crc = 0;
    SegmentParse parse;
    // false: out of memory, or the input was cut short or the room for the parse's
    // loop tops was (faults)
    bool ok = false;

    void run(DeflateState& work) noexcept override;
    // Sets the engine up at `start` in the state `entry`, its input (from
    // window_origin on) read through `source`; false when the input is too short.
    bool start_engine(MatchEngine& e, InputSource source) const;
    // The parse on an engine already set up, or stopped where this one starts.
    void parse_on(DeflateState& work) noexcept;

    // The totals up to the symbol boundary at `unit`, and up to symbol `symbol`
    // (at most the parse's last unit); from a checkpoint every checkpoint_interval
    // symbols.
    [[nodiscard]] SymbolTotals totals_at_unit(std::uint32_t unit) const;
    [[nodiscard]] SymbolTotals totals_at_symbol(std::uint32_t symbol) const;

private:
    static constexpr unsigned checkpoint_interval = 64;
    std::vector<SymbolTotals> checkpoints_;  // after each checkpoint_interval symbols, from 0
};

// A run of symbol units of one block inside a segment's parse.
struct SymbolSpan {
    const std::uint16_t* units;
    std::uint32_t count;
};

// Builds the block's trees from its symbols, chooses its encoding and codes a fixed
// or dynamic block into `codes`, starting at bit 0; stored blocks are left to the
// caller, who holds the input.
struct BlockJob final : PoolJob {
    std::vector<SymbolSpan> spans;
    std::vector<std::shared_ptr<SegmentJob>> holds;  // keep the spans' parses alive
    std::uint64_t origin = 0;                        // input position of its first byte
    std::uint32_t stored_len = 0;
    bool data_present = false;  // its input is still in the one-thread run's window
    bool first = false;
    bool last = false;
    bool store_allowed = false;  // the whole-input store fallback may apply

    BlockPlan plan{};
    std::vector<std::uint8_t> codes;
    std::uint32_t bits = 0;
    std::uint16_t text_class = text_undetermined;
    bool ok = false;

    void run(DeflateState& work) noexcept override;
};

}  // namespace tavro::compress
