// The lazy match search over the sliding window and its hash chains.
#include "compress/match_engine.h"

#include <algorithm>

#include "compress/deflate_state.h"
#include "compress/segment_parse.h"

namespace tavro::compress {
namespace {

// Reads until size bytes have arrived or the input has ended. Filling the free part of
// the window completely, however the input callback splits the input (a pipe hands it
// over in pieces), makes the window, and so the output, depend on the input alone.
unsigned read_into_window(MatchEngine& e, std::uint8_t* dest, unsigned size) {
    unsigned total = 0;
    while (total < size && !e.input_done) {
        const long n = e.input.read(e.input.context, dest + total, size - total);
        if (n <= 0) {
            e.input_done = true;  // a read error ends the input like its end
            e.read_failed = n < 0;
        } else {
            total += static_cast<unsigned>(n);
        }
    }
    return total;
}

void slide_window(MatchEngine& e) {
    std::memcpy(e.window, e.window + window_half_bytes, window_half_bytes);
    e.match_pos -= window_half_bytes;
    e.scan_pos -= window_half_bytes;
    e.block_origin -= static_cast<long>(window_half_bytes);
    e.window_origin += window_half_bytes;
    // Positions that slid out become "none"; they were too far back to be used anyway.
    auto rebase = [](std::uint16_t& position) {
        position = static_cast<std::uint16_t>(
            position >= window_half_bytes ? position - window_half_bytes : 0);
    };
    std::for_each(std::begin(e.hash_heads), std::end(e.hash_heads), rebase);
    for (ChainLink& link : e.chain_links) {
        for (std::uint16_t& position : link.down) rebase(position);
    }
}

void refill_window(MatchEngine& e) {
    unsigned free = window_bytes - e.ahead_count - e.scan_pos;
    if (e.scan_pos >= slide_point) {
        slide_window(e);
        free += window_half_bytes;
    }
    e.ahead_count += read_into_window(e, e.window + e.scan_pos + e.ahead_count, free);
}

// The hash of the three bytes ending with byte, from the hash of the three before.
inline unsigned rolled_hash(unsigned hash, std::uint8_t byte) {
    return ((hash << hash_shift) ^ byte) & hash_mask;
}

// The length of the longest match at scan, at least best, examining the chain from
// candidate on; sets match_pos when it finds a longer one. May compare window bytes
// past the valid input; the caller limits the result to the bytes ahead. Kept out of
// line: on its own it holds its whole state in registers.
[[gnu::noinline]] unsigned longest_match(const MatchEngine& e, unsigned enough_length,
                                         unsigned scan, unsigned candidate, unsigned best,
                                         unsigned& match_pos) {
    const std::uint8_t* const window = e.window;
    const ChainLink* const links = e.chain_links;
    const unsigned limit = scan >= max_distance ? scan - max_distance : 0;
    unsigned budget = e.params.chain_budget;
    if (best >= e.params.reduce_at) budget >>= 2;

    // A candidate can only be longer than best when it agrees with the string at
    // scan in the four bytes up to offset best and in its first two bytes; one
    // combined test rejects the rest before a full comparison. With best at 2 the
    // four bytes start one before the string, so that byte (the low one of the
    // little-endian load) is masked out.
    const std::uint8_t* const here = window + scan;
    const std::uint16_t start_pair = load_le16(here);
    std::uint32_t end_mask = best >= 3 ? 0xFFFFFFFFu : 0xFFFFFF00u;
    std::uint32_t end_quad = load_le32(here + best - 3) & end_mask;
    auto may_beat = [&](const std::uint8_t* there) {
        return (((load_le32(there + best - 3) & end_mask) ^ end_quad) |
                static_cast<std::uint32_t>(load_le16(there) ^ start_pair)) == 0;
    };
    // True when the search is over.
    auto examine = [&](unsigned position) {
        const std::uint8_t* const there = window + position;
        if (!may_beat(there)) return false;
        const unsigned length = 2 + matching_bytes(here + 2, there + 2, max_match - 2);
        if (length <= best) return false;
        match_pos = position;
        best = length;
        if (length >= enough_length) return true;
        end_mask = 0xFFFFFFFFu;
        end_quad = load_le32(here + best - 3);
        return false;
    };
    // On data without repeats most chains hold one or two candidates that cannot
    // beat best; one well-predicted test settles that case without branching on each
    // of them. (A second candidate out of reach is replaced by the first, so that no
    // load leaves the window.)
    {
        const ChainLink link = links[candidate & (window_half_bytes - 1)];
        const bool more = link.down[0] > limit;
        const unsigned second = more ? link.down[0] : candidate;
        const bool first_may_beat = may_beat(window + candidate);
        const bool second_may_beat = may_beat(window + second) & more;
        const bool ends = !more | (link.down[1] <= limit);
        if (!(first_may_beat | second_may_beat) & ends) return best;
    }
    // The chain is walked four candidates per step (see ChainLink). Candidates,
    // their order and the budget are those of a walk one link at a time.
    for (;;) {
        const ChainLink link = links[candidate & (window_half_bytes - 1)];
        if (examine(candidate) || link.down[0] <= limit || --budget == 0) break;
        if (examine(link.down[0]) || link.down[1] <= limit || --budget == 0) break;
        if (examine(link.down[1]) || link.down[2] <= limit || --budget == 0) break;
        if (examine(link.down[2]) || link.down[3] <= limit || --budget == 0) break;
        candidate = link.down[3];
    }
    return best;
}

// The chain link of a position whose chain goes on at top, whose own link is below:
// top, then the first three positions of below. One shift of the four as a word,
// where filling the fields one by one would take a load and two steps each.
inline ChainLink link_onto(unsigned top, const ChainLink& below) {
    static_assert(sizeof(ChainLink) == 8);
    std::uint64_t bits;
    std::memcpy(&bits, &below, 8);
    // down[0] is the word's low half on a little-endian host, its high half on a
    // big-endian one; the shift moves the fields towards down[3] either way.
    if constexpr (host_is_little_endian) {
        bits = bits << 16 | top;
    } else {
        bits = bits >> 16 | std::uint64_t{top} << 48;
    }
    ChainLink link;
    std::memcpy(&link, &bits, 8);
    return link;
}

// Inserts the string at position, whose hash is hash; returns its candidate.
inline unsigned insert_string(MatchEngine& e, unsigned position, unsigned hash) {
    const unsigned candidate = e.hash_heads[hash];
    e.chain_links[position & (window_half_bytes - 1)] =
        link_onto(candidate, e.chain_links[candidate & (window_half_bytes - 1)]);
    e.hash_heads[hash] = static_cast<std::uint16_t>(position);
    return candidate;
}

// Inserts the positions inside a match, one after another. Where the data repeats
// with a short period a position has the previous one's hash, so its chain head is
// the previous position and its chain entry extends the one just written: both are
// taken from here, where reading them from the tables would wait each time for the
// stores the previous insert has just made.
class MatchInserter {
public:
    explicit MatchInserter(MatchEngine& e) : e_(e) {}

    void insert(unsigned position, unsigned hash) {
        ChainLink link;
        if (hash == last_hash_) {
            link = link_onto(last_position_, last_link_);
        } else {
            const unsigned candidate = e_.hash_heads[hash];
            link = link_onto(candidate, e_.chain_links[candidate & (window_half_bytes - 1)]);
        }
        e_.chain_links[position & (window_half_bytes - 1)] = link;
        e_.hash_heads[hash] = static_cast<std::uint16_t>(position);
        last_hash_ = hash;
        last_position_ = position;
        last_link_ = link;
    }

private:
    MatchEngine& e_;
    unsigned last_hash_ = hash_size;  // no hash
    unsigned last_position_ = 0;
    ChainLink last_link_{};
};

// The block data handed to end_block: the window from the block's start, if still there.
inline const std::uint8_t* block_data(const MatchEngine& e, long origin) {
    return origin >= 0 ? e.window + origin : nullptr;
}

// The engine's loop state as the search loops keep it, in registers: loaded when a
// loop starts and again after each refill of the window, stored back before the
// refill and wherever the engine may go on from it.
struct LoopRegisters {
    unsigned scan;
    unsigned ahead;
    unsigned hash;
    unsigned match_pos;
    long origin;
    unsigned match_length;  // the lazy loop's match at the previous position
    bool literal_pending;
    unsigned enough_length;

    explicit LoopRegisters(const MatchEngine& e) { load(e); }
    void load(const MatchEngine& e) {
        scan = e.scan_pos;
        ahead = e.ahead_count;
        hash = e.hash_key;
        match_pos = e.match_pos;
        origin = e.block_origin;
        match_length = e.prior_length;
        literal_pending = e.literal_pending;
        enough_length = e.params.enough_length;
    }
    void store(MatchEngine& e) const {
        e.scan_pos = scan;
        e.ahead_count = ahead;
        e.hash_key = hash;
        e.match_pos = match_pos;
        e.block_origin = origin;
        e.prior_length = match_length;
        e.literal_pending = literal_pending;
        e.params.enough_length = static_cast<std::uint16_t>(enough_length);
    }
    std::uint32_t block_input() const {
        return static_cast<std::uint32_t>(static_cast<long>(scan) - origin);
    }
};

// Refills the window once fewer bytes are ahead than a search needs.
inline void keep_lookahead(MatchEngine& e, LoopRegisters& r) {
    if (r.ahead >= min_lookahead) return;
    r.store(e);
    refill_window(e);
    r.load(e);
}

// What the loops do with their symbols, as a type handed to them. A sink has:
//  - window_moved(e): the window has slid or grown;
//  - stops_at_loop_top(e, r): the loop top's effect; true stops the loop there;
//  - literal(byte, r) and match(distance, length, r): records the symbol; true
//    when the block should end after it;
//  - close_block(e, r): ends the block at scan; false when the output failed and
//    the entry is given up;
//  - finish(e, r): the end of input; the loop's result.

// The symbols go to the block stage, which ends the blocks: the one-thread run.
class ToBlocks {
public:
    explicit ToBlocks(DeflateState& s) : s_(s) {}

    void window_moved(const MatchEngine&) {}
    bool stops_at_loop_top(const MatchEngine&, const LoopRegisters&) { return false; }
    bool literal(std::uint8_t byte, const LoopRegisters& r) {
        return record_literal(s_.blocks, byte, r.block_input());
    }
    bool match(unsigned distance, unsigned length, const LoopRegisters& r) {
        return record_symbol(s_.blocks, distance, length - min_match, r.block_input());
    }
    bool close_block(const MatchEngine& e, LoopRegisters& r) {
        end_block(s_.blocks, s_.writer, block_data(e, r.origin), r.block_input(), false);
        r.origin = static_cast<long>(r.scan);
        return !s_.writer.failed;
    }
    std::uint64_t finish(MatchEngine& e, const LoopRegisters& r) {
        if (r.literal_pending) record_literal(s_.blocks, e.window[r.scan - 1], r.block_input());
        r.store(e);
        return end_block(s_.blocks, s_.writer, block_data(e, r.origin), r.block_input(), true);
    }

private:
    DeflateState& s_;
};

// The symbols go to a segment's parse (segment_parse.h), which records the loop
// tops it asks for and says where the loop stops; no block ever ends.
class ToParse {
public:
    explicit ToParse(SegmentParse& parse) : p_(parse) {}

    // The loop tops (in window positions) where the parse records nothing and does
    // not stop, set again whenever the window slides.
    void window_moved(const MatchEngine& e) {
        auto in_window = [&](std::uint64_t at) {
            return static_cast<unsigned>(
                at <= e.window_origin ? 0
                                      : std::min<std::uint64_t>(at - e.window_origin, UINT32_MAX));
        };
        quiet_from_ = in_window(p_.start_states_end);
        quiet_to_ = in_window(std::min(p_.end_states_from, p_.stop));
    }
    bool stops_at_loop_top(const MatchEngine& e, const LoopRegisters& r) {
        if (r.scan >= quiet_from_ && r.scan < quiet_to_) return false;
        const std::uint64_t at = e.window_origin + r.scan;
        const LoopState state{at, r.match_length >= min_match ? e.window_origin + r.match_pos : 0,
                              static_cast<std::uint16_t>(r.match_length), r.literal_pending,
                              p_.unit_count()};
        if (at >= p_.stop) {
            p_.final_state = state;
            p_.final_window_origin = e.window_origin;
            return true;
        }
        // Never grows the lists: the job has checked their room (states_fit).
        if (at < p_.start_states_end) p_.start_states.push_back(state);
        if (at >= p_.end_states_from) p_.end_states.push_back(state);
        return false;
    }
    bool literal(std::uint8_t byte, const LoopRegisters&) {
        *p_.symbols_end++ = byte;
        return false;
    }
    bool match(unsigned distance, unsigned length, const LoopRegisters&) {
        *p_.symbols_end++ = static_cast<std::uint16_t>(match_unit_flag | (length - min_match));
        *p_.symbols_end++ = static_cast<std::uint16_t>(distance - 1);
        return false;
    }
    bool close_block(const MatchEngine&, LoopRegisters&) { return true; }
    std::uint64_t finish(const MatchEngine& e, const LoopRegisters& r) {
        if (r.literal_pending) *p_.symbols_end++ = e.window[r.scan - 1];
        p_.final_state = {e.window_origin + r.scan, 0, min_match - 1, false, p_.unit_count()};
        p_.reached_end = true;
        return 0;
    }

private:
    SegmentParse& p_;
    unsigned quiet_from_ = 0;
    unsigned quiet_to_ = 0;
};

// Inserts the string at scan and returns its candidate. Data without repeats misses
// the cache on every head and chain entry, so those of the next two positions are
// asked for now: the head of scan + 2, and the entry and bytes behind the head of
// scan + 1, which the last round asked for. (Inside a match, where most inserts of
// repetitive data happen, this would cost more than it saves.) Bytes past the input
// only make a prefetch useless.
inline unsigned insert_and_prefetch(MatchEngine& e, LoopRegisters& r) {
    const std::uint8_t* const window = e.window;
    r.hash = rolled_hash(r.hash, window[r.scan + 2]);
    const unsigned candidate = insert_string(e, r.scan, r.hash);
    const unsigned next_hash = rolled_hash(r.hash, window[r.scan + 3]);
    const unsigned after_next_hash = rolled_hash(next_hash, window[r.scan + 4]);
    __builtin_prefetch(&e.hash_heads[after_next_hash]);
    const unsigned next_candidate = e.hash_heads[next_hash];
    __builtin_prefetch(&e.chain_links[next_candidate & (window_half_bytes - 1)]);
    __builtin_prefetch(&window[next_candidate]);
    return candidate;
}

// Moves scan over the rest of a match that started `length` - 1 bytes before it,
// inserting each position up to last_insert.
inline void skip_lazy_match(MatchEngine& e, LoopRegisters& r, unsigned length,
                            unsigned last_insert) {
    MatchInserter inserter(e);
    for (unsigned k = length - 2; k != 0; --k) {
        ++r.scan;
        if (r.scan <= last_insert) {
            r.hash = rolled_hash(r.hash, e.window[r.scan + 2]);
            inserter.insert(r.scan, r.hash);
        }
    }
    ++r.scan;
}

// Levels 4..9: a match is emitted only when the next position does not give a longer
// one. The sink takes the symbols and may stop the loop at a loop top.
template <bool lower_near_end, typename Sink>
std::uint64_t run_lazy(DeflateState& s, Sink sink) {
    MatchEngine& e = s.engine;
    const std::uint8_t* const window = e.window;
    const LevelParams params = e.params;
    LoopRegisters r(e);
    sink.window_moved(e);

    while (r.ahead != 0) {
        if (sink.stops_at_loop_top(e, r)) {
            r.store(e);  // to go on from here with a later stop
            return 0;
        }
        const unsigned candidate = r.ahead >= min_match ? insert_and_prefetch(e, r) : 0;
        const unsigned prior_length = r.match_length;
        const unsigned prior_pos = r.match_pos;
        r.match_length = min_match - 1;

        if (candidate != 0 && prior_length < params.lazy_limit &&
            r.scan - candidate <= max_distance) {
            // Lowered for the rest of the entry: a search that stops at the first match
            // reaching the end of input never looks at bytes past it.
            if (lower_near_end && r.enough_length > r.ahead) r.enough_length = r.ahead;
            unsigned match_pos = r.match_pos;
            r.match_length =
                longest_match(e, r.enough_length, r.scan, candidate, prior_length, match_pos);
            r.match_pos = match_pos;
            if (r.match_length > r.ahead) r.match_length = r.ahead;
            if (r.match_length == min_match && r.scan - r.match_pos > far_limit_3) {
                r.match_length = min_match - 1;
            }
        }

        if (prior_length >= min_match && r.match_length <= prior_length) {
            // The previous position's match is at least as long: take it.
            const unsigned last_insert = r.scan + r.ahead - min_match;
            const bool end = sink.match(r.scan - 1 - prior_pos, prior_length, r);
            r.ahead -= prior_length - 1;
            skip_lazy_match(e, r, prior_length, last_insert);
            r.literal_pending = false;
            r.match_length = min_match - 1;
            if (end && !sink.close_block(e, r)) return 0;
        } else if (r.literal_pending) {
            if (sink.literal(window[r.scan - 1], r) && !sink.close_block(e, r)) return 0;
            ++r.scan;
            --r.ahead;
        } else {
            r.literal_pending = true;
            ++r.scan;
            --r.ahead;
        }
        if (r.ahead < min_lookahead) {
            keep_lookahead(e, r);
            sink.window_moved(e);
        }
    }
    return sink.finish(e, r);
}

// Moves scan over a match of `length` bytes at it: its inner strings go into the hash
// when the match is short enough, else the key is rebuilt past it.
inline void skip_greedy_match(MatchEngine& e, LoopRegisters& r, unsigned length,
                              unsigned lazy_limit) {
    const std::uint8_t* const window = e.window;
    if (length <= lazy_limit && r.ahead >= min_match) {
        MatchInserter inserter(e);
        for (unsigned k = length - 1; k != 0; --k) {
            ++r.scan;
            r.hash = rolled_hash(r.hash, window[r.scan + 2]);
            inserter.insert(r.scan, r.hash);
        }
        ++r.scan;
    } else {
        r.scan += length;
        // The key hashes the last two bytes only, so it is rebuilt from them.
        r.hash = window[r.scan];
        r.hash = rolled_hash(r.hash, window[r.scan + 1]);
    }
}

// Levels 1..3: every match is emitted at once; no lazy evaluation and no far limit
// for 3-byte matches.
template <bool lower_near_end>
std::uint64_t run_greedy(DeflateState& s) {
    MatchEngine& e = s.engine;
    const std::uint8_t* const window = e.window;
    const LevelParams params = e.params;
    ToBlocks sink(s);
    LoopRegisters r(e);

    while (r.ahead != 0) {
        unsigned candidate = 0;
        if (r.ahead >= min_match) {
            r.hash = rolled_hash(r.hash, window[r.scan + 2]);
            candidate = insert_string(e, r.scan, r.hash);
        }
        unsigned match_length = min_match - 1;
        if (candidate != 0 && r.scan - candidate <= max_distance) {
            if (lower_near_end && r.enough_length > r.ahead) r.enough_length = r.ahead;
            unsigned match_pos = r.match_pos;
            match_length =
                longest_match(e, r.enough_length, r.scan, candidate, min_match - 1, match_pos);
            r.match_pos = match_pos;
            if (match_length > r.ahead) match_length = r.ahead;
        }
        bool end;
        if (match_length >= min_match) {
            end = sink.match(r.scan - r.match_pos, match_length, r);
            r.ahead -= match_length;
            skip_greedy_match(e, r, match_length, params.lazy_limit);
        } else {
            end = sink.literal(window[r.scan], r);
            --r.ahead;
            ++r.scan;
        }
        if (end && !sink.close_block(e, r)) return 0;
        keep_lookahead(e, r);
    }
    return sink.finish(e, r);
}

}  // namespace

void deflate_start(MatchEngine& e, const LevelParams& params, InputSource input) {
    e.params = params;
    std::fill(std::begin(e.hash_heads), std::end(e.hash_heads), 0);
    e.scan_pos = 0;
    e.block_origin = 0;
    e.match_pos = 0;
    e.prior_length = min_match - 1;
    e.literal_pending = false;
    e.window_origin = 0;
    e.hash_key = 0;
    e.input = input;
    e.input_done = false;
    e.read_failed = false;

    e.ahead_count = read_into_window(e, e.window, window_bytes);
    if (e.ahead_count == 0) {
        e.input_done = true;
        return;
    }
    if (e.ahead_count < min_lookahead) refill_window(e);
    e.hash_key = e.window[0];
    e.hash_key = rolled_hash(e.hash_key, e.window[1]);
}

bool deflate_resume(MatchEngine& e, const LevelParams& params, InputSource input,
                    std::uint64_t window_origin, unsigned scan, unsigned prior_length,
                    unsigned match_pos, bool literal_pending) {
    e.params = params;
    std::fill(std::begin(e.hash_heads), std::end(e.hash_heads), 0);
    e.input = input;
    e.input_done = false;
    e.read_failed = false;
    const unsigned held = read_into_window(e, e.window, window_bytes);
    if (held != window_bytes && !e.input_done) return false;
    if (held < scan + min_lookahead) return false;
    // Position 0 is "none" and is not inserted; the rest go in as the run put them.
    unsigned hash = e.window[0];
    hash = rolled_hash(hash, e.window[1]);
    hash = rolled_hash(hash, e.window[2]);
    for (unsigned position = 1; position < scan; ++position) {
        hash = rolled_hash(hash, e.window[position + 2]);
        insert_string(e, position, hash);
    }
    e.hash_key = hash;
    e.window_origin = window_origin;
    e.scan_pos = scan;
    e.ahead_count = held - scan;
    e.block_origin = 0;
    e.match_pos = match_pos;
    e.prior_length = prior_length;
    e.literal_pending = literal_pending;
    return true;
}

void parse_segment(DeflateState& s, SegmentParse& parse) {
    run_lazy<true>(s, ToParse(parse));
}

template <bool lower_near_end>
std::uint64_t deflate_run(DeflateState& s) {
    return s.engine.params.lazy ? run_lazy<lower_near_end>(s, ToBlocks(s))
                                : run_greedy<lower_near_end>(s);
}
template std::uint64_t deflate_run<true>(DeflateState&);
template std::uint64_t deflate_run<false>(DeflateState&);

}  // namespace tavro::compress
