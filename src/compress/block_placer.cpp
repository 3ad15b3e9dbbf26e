// Placing the block ends on the joined symbols.
#include "compress/block_placer.h"

#include <algorithm>

namespace tavro::compress {

std::uint64_t window_origin_at(std::uint64_t at, std::uint64_t input_end) {
    constexpr std::uint64_t first_slide = slide_point + 1;
    constexpr std::uint64_t into_next = first_slide - window_half_bytes;  // 32507
    // While input_end is still unknown (UINT64_MAX) this branch is not taken. With 100 bytes left
    // at 65274 the origin is 65274 - 32506 = 32768, where the formula below would still give 0.
    if (at >= slide_point && (at - slide_point) % window_half_bytes == 0 &&
        input_end - at < min_lookahead) {
        return at - (slide_point - window_half_bytes);
    }
    // 65275 gives 32768 / 32768 = 1, so origin 32768; 98042 still gives that, and 98043 gives
    // 65536.
    return at < first_slide ? 0 : (at - into_next) / window_half_bytes * window_half_bytes;
}

void BlockPlacer::start_block() {
    block_ = std::make_unique<BlockJob>();
    block_->origin = origin;
    block_->first = first_;
    first_ = false;
    symbols_ = 0;
    matches_ = 0;
    distance_bits_ = 0;
}

void BlockPlacer::close_block(std::uint64_t recorded_at, bool last) {
    // False once the window has slid past the block's first byte.
    block_->data_present = block_->origin >= window_origin_at(recorded_at, input_end);
    block_->stored_len = static_cast<std::uint32_t>(position - block_->origin);
    block_->last = last;
    complete.push_back(std::move(block_));
    // Set after stored_len, which needs the old origin, and before start_block, which copies the
    // new one.
    origin = position;
    start_block();
}

void BlockPlacer::take(const std::shared_ptr<SegmentJob>& segment, std::uint32_t from,
                       std::uint32_t to, bool at_end) {
    if (!block_) start_block();
    const std::uint16_t* const units = segment->parse.symbols.get();
    std::uint32_t span_start = from;
    auto add_span = [&](std::uint32_t span_end) {
        if (span_end == span_start) return;
        // Spans are bare pointers into the segment's symbols, so the block shares ownership to
        // keep them valid. A segment cut by a block end is held by both blocks.
        if (block_->holds.empty() || block_->holds.back() != segment) {
            block_->holds.push_back(segment);
        }
        block_->spans.push_back({units + span_start, span_end - span_start});
        span_start = span_end;
    };
    SymbolTotals at = segment->totals_at_unit(from);
    const SymbolTotals end = segment->totals_at_unit(to);
    const std::uint64_t base = position - at.bytes;  // input position of the parse's start
    while (at.symbols < end.symbols) {
        // The next symbol at which the block stage asks whether the block ends.
        const std::uint32_t next_test = std::min<std::uint32_t>(
            (symbols_ / early_end_interval + 1) * early_end_interval, max_block_symbols);
        const std::uint32_t wanted = next_test - symbols_;
        // Too few symbols left to reach the test: the totals carry over to the next call. Exactly
        // enough still runs it.
        if (end.symbols - at.symbols < wanted) {
            symbols_ += end.symbols - at.symbols;
            matches_ += end.matches - at.matches;
            distance_bits_ += end.distance_bits - at.distance_bits;
            at = end;
            break;
        }
        const SymbolTotals tested = segment->totals_at_symbol(at.symbols + wanted);
        symbols_ += wanted;
        matches_ += tested.matches - at.matches;
        distance_bits_ += tested.distance_bits - at.distance_bits;
        at = tested;
        // With base 1000, tested.bytes 500 and last_length 10, the symbol starts at 1490 and
        // position becomes 1500: the test counts input up to 1491, but a block ending here covers
        // the whole match.
        const std::uint64_t start = base + tested.bytes - tested.last_length;
        position = base + tested.bytes;
        bool ends = symbols_ == max_block_symbols;
        if (is_early_end_test(symbols_)) {
            const auto block_input = static_cast<std::uint32_t>(start + 1 - origin);
            ends = ends || block_ends_early(symbols_, matches_, distance_bits_, block_input);
        }
        // A literal in the input's last byte was pending when the search loop ended;
        // it is recorded after the loop, where no block ends but the last.
        if (at_end && tested.symbols == end.symbols && tested.last_length == 1) ends = false;
        if (ends) {
            // Must precede close_block, which moves the block away; the units after this symbol go
            // to the next block.
            add_span(tested.units);
            close_block(start + 1, false);
        }
    }
    // A block never reaches max_block_matches first: it ends at fewer symbols.
    static_assert(max_block_symbols < max_block_matches);
    // Also counts the symbols after the last test; the next call derives its base from this.
    position = base + end.bytes;
    add_span(to);
}

void BlockPlacer::finish() {
    // Without any symbols taken, the result is still one last block, of length 0.
    if (!block_) start_block();
    close_block(position, true);
    // Drops the empty block that close_block has just opened.
    block_.reset();
}

}  // namespace tavro::compress
