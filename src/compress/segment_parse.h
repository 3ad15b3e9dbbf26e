#pragma once
// What a parse of one segment of an input records for the parallel deflater: the
// symbols it chose and its state at the loop tops where it may meet the parse of a
// neighbouring segment.
//
// A symbol is one 16-bit unit for a literal (the byte, below 0x8000) or two for a
// match (0x8000 | length - 3, then distance - 1). A segment of n input bytes gives
// at most n units, since a match covers at least 3 bytes.
#include <cstddef>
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

// The room a list of loop tops needs for a stretch of `stretch_bytes` input
// positions: every pass round the search loop moves on by one position at least,
// so a stretch holds one loop top per position at most (and one is to spare).
constexpr std::size_t states_room(std::uint64_t stretch_bytes) {
    return static_cast<std::size_t>(stretch_bytes) + 1;
}

struct SegmentParse {
    // The parse stops at its first loop top at or past stop (never, at the maximum);
    // the engine can then go on with a later stop.
    std::uint64_t stop = UINT64_MAX;
    // Loop tops below start_states_end and at or past end_states_from are recorded.
    // The parse runs inside a job that may not throw and records them with
    // push_back, which therefore must never have to grow the lists: reserve_states
    // makes their room beforehand, and states_fit tells the job that it suffices.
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
    // Room in both lists of loop tops for stretches of up to `stretch_bytes`
    // positions; throws std::bad_alloc.
    void reserve_states(std::uint64_t stretch_bytes) {
        start_states.reserve(states_room(stretch_bytes));
        end_states.reserve(states_room(stretch_bytes));
    }
    // Whether the room reserved holds every loop top of a parse from `start`: the
    // start stretch is [start, start_states_end), the end stretch [end_states_from,
    // stop).
    [[nodiscard]] bool states_fit(std::uint64_t start) const {
        const std::uint64_t at_start = start_states_end > start ? start_states_end - start : 0;
        const std::uint64_t at_end = stop > end_states_from ? stop - end_states_from : 0;
        return start_states.capacity() >= states_room(at_start) &&
               end_states.capacity() >= states_room(at_end);
    }
};

}  // namespace tavro::compress
