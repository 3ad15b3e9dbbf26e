#pragma once
// What a parse of one segment of an input records for the parallel deflater: the
// symbols it chose and its state at the loop tops where it may meet the parse of a
// neighbouring segment.
//
// A symbol is one 16-bit unit for a literal (the byte, below 0x8000) or two for a
// match (0x8000 | length - 3, then distance - 1). A segment of n input bytes gives
// at most n units, since a match covers at least 3 bytes.
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tavro::compress {

inline constexpr std::uint16_t match_unit_flag = 0x8000;

// The lazy search's state at the top of its loop: everything that decides the
// parse from there on, besides the input and the position itself.
struct LoopState {
    std::uint64_t position = 0;
    std::uint64_t match_pos = 0;  // the pending match's source; 0 without one
    std::uint16_t prior_length = 2;
    bool literal_pending = false;
    std::uint32_t symbol_units = 0;  // units recorded before this loop top

    bool same_parse(const LoopState& other) const {
        return position == other.position && match_pos == other.match_pos &&
               prior_length == other.prior_length && literal_pending == other.literal_pending;
    }
};

struct SegmentParse {
    // The parse stops at its first loop top at or past stop (never, at the maximum);
    // the engine can then go on with a later stop.
    std::uint64_t stop = UINT64_MAX;
    // Loop tops below start_states_end and at or past end_states_from are recorded.
    std::uint64_t start_states_end = 0;
    std::uint64_t end_states_from = UINT64_MAX;

    // Filled by the parse; the units are written through symbols_end, into room
    // reserved before (see above, and reserve_symbols), so that the loop checks no
    // capacity. Not zero-filled: only what the parse writes is ever touched.
    std::unique_ptr<std::uint16_t[]> symbols;
    std::uint16_t* symbols_end = nullptr;
    std::vector<LoopState> start_states;
    std::vector<LoopState> end_states;
    LoopState final_state;                  // where it stopped, or the end of input
    std::uint64_t final_window_origin = 0;  // the window's origin there
    bool reached_end = false;

    std::uint32_t unit_count() const {
        return static_cast<std::uint32_t>(symbols_end - symbols.get());
    }
    // Room for a parse of `bytes` input bytes; false when memory runs out.
    bool reserve_symbols(std::uint64_t bytes) {
        symbols.reset(new (std::nothrow) std::uint16_t[bytes + 8]);
        symbols_end = symbols.get();
        return symbols != nullptr;
    }
};

}  // namespace tavro::compress
