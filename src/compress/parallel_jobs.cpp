// Parsing a segment and coding a block, on a worker's work area.
#include "compress/parallel_jobs.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "compress/crc32.h"
#include "compress/deflate_state.h"

namespace tavro::compress {
namespace {

// Reads a job's input from its pieces, one after the other.
struct SpanInput {
    // The piece being read and the one past the last; offset counts the bytes already taken from
    // the current piece.
    const ByteSpan* span;
    const ByteSpan* end;
    std::size_t offset = 0;
};

// Copies across piece boundaries until the buffer is full, so a short count comes only when the
// pieces run out, and every later call gives 0, the end of input. An empty piece copies nothing
// and is stepped over.
long read_spans(void* context, std::uint8_t* buffer, unsigned size) {
    auto& in = *static_cast<SpanInput*>(context);
    std::size_t done = 0;
    while (done < size && in.span != in.end) {
        const std::size_t n = std::min<std::size_t>(size - done, in.span->length - in.offset);
        std::memcpy(buffer + done, in.span->bytes + in.offset, n);
        done += n;
        in.offset += n;
        if (in.offset == in.span->length) {
            ++in.span;
            in.offset = 0;
        }
    }
    return static_cast<long>(done);
}

// The CRC of the input from `from` to `to`, which the pieces from `origin` on hold.
std::uint32_t crc_of_spans(const std::vector<ByteSpan>& spans, std::uint64_t origin,
                           std::uint64_t from, std::uint64_t to) {
    std::uint32_t crc = 0;
    std::uint64_t at = origin;
    for (const ByteSpan& span : spans) {
        // Clips the piece to the wanted range. With origin 100, two pieces of 50 bytes and the
        // range 120 to 160, the first gives 30 bytes from its offset 20 and the second 10 from its
        // offset 0.
        const std::uint64_t begin = std::max(at, from);
        const std::uint64_t end = std::min(at + span.length, to);
        // Both ends lie in the span, so the distances fit its length.
        if (begin < end) {
            crc = crc32_update(crc, span.bytes + static_cast<std::size_t>(begin - at),
                               static_cast<std::size_t>(end - begin));
        }
        at += span.length;
    }
    return crc;
}

// Turns a failed allocation into a write error: the caller, BlockJob::run, is noexcept and learns
// of it through the writer's failed flag.
bool append_codes(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& codes = *static_cast<std::vector<std::uint8_t>*>(context);
    try {
        codes.insert(codes.end(), bytes, bytes + length);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Counts one symbol at totals.units into the totals.
inline void count_symbol(const std::uint16_t* units, SymbolTotals& totals) {
    // totals.units must stand on a symbol boundary, or a distance would be taken for a symbol. The
    // unit 0x8005 is a match of 5 + 3 = 8 bytes and takes two units.
    const unsigned value = units[totals.units];
    ++totals.symbols;
    if (value & match_unit_flag) {
        totals.last_length = (value & 0xFF) + min_match;
        ++totals.matches;
        totals.distance_bits += early_end_distance_bits(distance_code(units[totals.units + 1]));
        totals.units += 2;
    } else {
        totals.last_length = 1;
        totals.units += 1;
    }
    totals.bytes += totals.last_length;
}

}  // namespace

SymbolTotals SegmentJob::totals_at_unit(std::uint32_t unit) const {
    // Finds the first checkpoint past the unit and steps back one. The checkpoint at 0 guarantees
    // that there is one to step back to, and fewer than 64 symbols are left to count.
    auto after =
        std::upper_bound(checkpoints_.begin(), checkpoints_.end(), unit,
                         [](std::uint32_t u, const SymbolTotals& t) { return u < t.units; });
    SymbolTotals totals = *(after - 1);
    while (totals.units < unit) count_symbol(parse.symbols.get(), totals);
    return totals;
}

SymbolTotals SegmentJob::totals_at_symbol(std::uint32_t symbol) const {
    // Checkpoints are evenly spaced in symbols, so no search is needed: symbol 200 starts from
    // checkpoint 3, at 192, and counts 8 more.
    SymbolTotals totals = checkpoints_[symbol / checkpoint_interval];
    while (totals.symbols < symbol) count_symbol(parse.symbols.get(), totals);
    return totals;
}

bool SegmentJob::start_engine(MatchEngine& e, InputSource source) const {
    if (start == 0) {
        deflate_start(e, params, source);
        return true;
    }
    const auto scan = static_cast<unsigned>(start - window_origin);
    // Without a pending match, match_pos is 0 and subtracting the origin from it would wrap
    // around.
    const unsigned match_pos = entry.prior_length >= min_match
                                   ? static_cast<unsigned>(entry.match_pos - window_origin)
                                   : 0;
    return deflate_resume(e, params, source, window_origin, scan, entry.prior_length, match_pos,
                          entry.literal_pending);
}

void SegmentJob::run(DeflateState& work) noexcept {
    // The sum does not depend on the parse, which may still fail after it.
    if (crc_to > crc_from) crc = crc_of_spans(input, window_origin, crc_from, crc_to);
    SpanInput spans{input.data(), input.data() + input.size()};
    if (start_engine(work.engine, {read_spans, &spans})) parse_on(work);
}

void SegmentJob::parse_on(DeflateState& work) noexcept {
    const MatchEngine& e = work.engine;
    // The parse records its loop tops into room made before, which it cannot grow.
    if (!parse.states_fit(start) || !parse.reserve_symbols(symbol_bytes)) return;
    parse_segment(work, parse);
    // A parse that stops short of the end must never have met the end of its input.
    if (!input_is_all && e.input_done) return;
    // Each symbol takes at least one unit, so this room holds the zero entry and every later
    // checkpoint, and the push_backs below cannot throw out of a noexcept function.
    const std::uint32_t unit_count = parse.unit_count();
    try {
        checkpoints_.reserve(unit_count / checkpoint_interval + 2);
    } catch (const std::bad_alloc&) {
        return;
    }
    SymbolTotals totals;
    checkpoints_.push_back(totals);
    while (totals.units < unit_count) {
        count_symbol(parse.symbols.get(), totals);
        if (totals.symbols % checkpoint_interval == 0) checkpoints_.push_back(totals);
    }
    ok = true;
}

void BlockJob::run(DeflateState& work) noexcept {
    BlockStage& b = work.blocks;
    // Also clears the counts the previous block left in this work area, since nothing resets them
    // after coding here.
    huffman_start(b, first && store_allowed);
    // A non-zero byte count keeps plan_block from choosing whole_input, and a class already set
    // makes it skip classify_text.
    if (!first) {
        // Only the first block may be the whole input or classify it.
        b.tally.compressed_bytes = 1;
        b.tally.text_class = 0;
    }
    for (const SymbolSpan& span : spans) {
        const std::uint16_t* unit = span.units;
        const std::uint16_t* const end = unit + span.count;
        while (unit != end) {
            // A span must end on a symbol boundary, because a match reads its second unit without
            // checking for the end. That unit holds distance - 1; tally_symbol gets the distance
            // itself, 0 marking a literal.
            const unsigned value = *unit++;
            if (value & match_unit_flag) {
                tally_symbol(b, *unit++ + 1u, value & 0xFF);
            } else {
                tally_symbol(b, 0, value);
            }
        }
    }
    // Needs every symbol tallied, and settles the text class, which is therefore read only
    // afterwards.
    plan = plan_block(b, data_present, stored_len, last);
    text_class = b.tally.text_class;
    if (plan.kind == BlockKind::fixed || plan.kind == BlockKind::dynamic) {
        // The exact length, without the padding added below. For 17 bits, 3 bytes are reserved,
        // enough for the padded last byte.
        bits = coded_block_bits(b, plan);
        try {
            codes.reserve(bits / 8 + 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        BitWriter& w = work.writer;
        bit_writer_start(w, {append_codes, &codes}, work.out_buffer, out_buffer_bytes);
        write_coded_block(b, w, plan, last);
        align_to_byte(w);
        if (w.failed) return;
    }
    // Reached with codes empty for a stored or whole_input plan too; every failure above returns
    // with ok still false.
    ok = true;
}

}  // namespace tavro::compress
