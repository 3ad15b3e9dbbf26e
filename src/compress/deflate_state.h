#pragma once
// The work area of one Deflater: the three stages' state side by side, obtained in
// one allocation. The tests drive the stages on it directly.
#include <type_traits>

#include "compress/bit_writer.h"
#include "compress/deflater.h"
#include "compress/match_engine.h"
#include "compress/trees.h"

namespace tavro::compress {

// Small, so that a drained chunk rarely straddles the buffer of an output stream.
inline constexpr unsigned out_buffer_bytes = 1024;
static_assert(out_buffer_bytes >= min_out_capacity);

// Plain data without constructors: zero-filled memory from calloc is a valid state,
// and pages that an input never reaches are never touched, as with static storage.
struct DeflateState {
    MatchEngine engine;
    BlockStage blocks;
    BitWriter writer;
    std::uint8_t out_buffer[out_buffer_bytes];
};
static_assert(std::is_trivially_default_constructible_v<DeflateState> &&
              std::is_trivially_destructible_v<DeflateState>);

// A zero-filled, initialised work area, or null when memory runs out, taken from
// the work-area source in use (deflater.h). Released with free_deflate_state.
DeflateState* allocate_deflate_state() noexcept;
void free_deflate_state(DeflateState* state) noexcept;

// The whole of deflate() on a given work area; lower_near_end = false is the
// cross-check's variant of the match engine (see match_engine.h).
template <bool lower_near_end = true>
DeflateResult deflate_with(DeflateState& state, InputSource input, OutputSink output,
                           const DeflateOptions& options) noexcept;
extern template DeflateResult deflate_with<true>(DeflateState&, InputSource, OutputSink,
                                                 const DeflateOptions&) noexcept;
extern template DeflateResult deflate_with<false>(DeflateState&, InputSource, OutputSink,
                                                  const DeflateOptions&) noexcept;

}  // namespace tavro::compress
