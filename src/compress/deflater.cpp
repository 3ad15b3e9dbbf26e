/*
 * Runs one input through the match engine, the block stage and the bit writer on a single work
 * area, and turns what they leave in it into a DeflateResult. Deflater::deflate takes the area on
 * first use, keeps it for later calls and passes it to deflate_with, which restarts the three
 * stages for each input. The areas come from a take and give_back pair shared by the whole
 * process.
 */
#include "compress/deflater.h"

#include <cstdlib>
#include <type_traits>
#include <utility>

#include "compress/deflate_state.h"

namespace tavro::compress {

namespace {

void* zeroed_by_calloc(std::size_t bytes) noexcept {
    return std::calloc(1, bytes);
}
void freed(void* area, std::size_t) noexcept {
    std::free(area);
}

// Set before any work area is taken, and never while threads pack.
WorkAreaSource work_areas{zeroed_by_calloc, freed};

}  // namespace

WorkAreaSource use_work_area_source(WorkAreaSource source) noexcept {
    return std::exchange(work_areas, source);
}

DeflateState* allocate_deflate_state() noexcept {
    // Zero-filled memory, not new: a block the size of the state comes straight
    // from the system as zero pages, so only the parts an input uses become resident.
    auto* state = static_cast<DeflateState*>(work_areas.take(sizeof(DeflateState)));
    // Runs once per area, not once per input: deflate_with does not repeat it.
    if (state != nullptr) block_stage_init(state->blocks);
    return state;
}

void free_deflate_state(DeflateState* state) noexcept {
    // Goes to the source in use now, not the one that took the area, so the source must not change
    // while an area is out.
    work_areas.give_back(state, sizeof(DeflateState));
}

template <bool lower_near_end>
DeflateResult deflate_with(DeflateState& s, InputSource input, OutputSink output,
                           const DeflateOptions& options) noexcept {
    DeflateResult result;
    if (!valid_level(options.level)) {
        result.error = DeflateError::BadLevel;
        return result;
    }
    const LevelParams& params = level_table[options.level];
    result.flag_bits = params.flag_bits;

    bit_writer_start(s.writer, output, s.out_buffer, out_buffer_bytes);
    huffman_start(s.blocks, options.store_allowed);
    deflate_start(s.engine, params, input);
    const std::uint64_t compressed = deflate_run<lower_near_end>(s);

    const BlockTally& t = s.blocks.tally;
    result.compressed_bytes = compressed;
    result.stored = t.stored;
    result.text = t.text_class == 1;
    // One error at most is reported, by this order: a run with both a failed write and a read
    // error gives WriteFailure.
    if (s.writer.failed) {
        result.error = DeflateError::WriteFailure;
    } else if (t.block_vanished) {
        result.error = DeflateError::BlockVanished;
    } else if (s.engine.read_failed) {
        result.error = DeflateError::ReadFailure;
    }
    return result;
}
template DeflateResult deflate_with<true>(DeflateState&, InputSource, OutputSink,
                                          const DeflateOptions&) noexcept;
template DeflateResult deflate_with<false>(DeflateState&, InputSource, OutputSink,
                                           const DeflateOptions&) noexcept;

Deflater::Deflater() noexcept = default;
Deflater::~Deflater() = default;

void Deflater::FreeState::operator()(DeflateState* state) const noexcept {
    free_deflate_state(state);
}

DeflateResult Deflater::deflate(InputSource input, OutputSink output,
                                const DeflateOptions& options) noexcept {
    // deflate_with checks the level too; checking it here first means a bad level takes no work
    // area.
    if (!valid_level(options.level)) return DeflateResult{DeflateError::BadLevel};
    if (!state_) {
        // A failed take leaves state_ null, so the next call tries again.
        state_.reset(allocate_deflate_state());
        if (!state_) return DeflateResult{DeflateError::OutOfMemory};
    }
    return deflate_with(*state_, input, output, options);
}

}  // namespace tavro::compress
