#include "compress/match_engine.h"

#include <algorithm>

#include "compress/trees.h"
#include "driver/errors.h"

namespace tavro::compress {

MatchEngine match_engine;

namespace {

// Reads until size bytes have arrived or the input has ended. Filling the free part of
// the window completely, however the input callback splits the input (a pipe hands it
// over in pieces), makes the window, and so the output, depend on the input alone.
unsigned read_into_window(std::uint8_t* dest, unsigned size) {
    MatchEngine& e = match_engine;
    unsigned total = 0;
    while (total < size && !e.input_done) {
        const long n = e.input(dest + total, size - total);
        if (n <= 0) {
            e.input_done = true;  // a read error ends the input like its end
        } else {
            total += static_cast<unsigned>(n);
        }
    }
    return total;
}

void slide_window() {
    MatchEngine& e = match_engine;
    std::memcpy(e.window, e.window + window_half_bytes, window_half_bytes);
    e.match_pos -= window_half_bytes;
    e.scan_pos -= window_half_bytes;
    e.block_origin -= window_half_bytes;
    // Positions that slid out become "none"; they were too far back to be used anyway.
    auto rebase = [](std::uint16_t& position) {
        position = static_cast<std::uint16_t>(
            position >= window_half_bytes ? position - window_half_bytes : 0);
    };
    std::for_each(std::begin(e.hash_heads), std::end(e.hash_heads), rebase);
    std::for_each(std::begin(e.chain_links), std::end(e.chain_links), rebase);
}

// The chain search of find_longest_match on explicit state, so that the loops keep
// theirs in registers.
inline unsigned longest_match(const LevelParams& params, unsigned enough_length, unsigned scan,
                              unsigned candidate, unsigned best, unsigned& match_pos) {
    const std::uint8_t* const window = match_engine.window;
    const std::uint16_t* const links = match_engine.chain_links;
    const unsigned limit = scan >= max_distance ? scan - max_distance : 0;
    unsigned budget = params.chain_budget;
    if (best >= params.reduce_at) budget >>= 2;

    const std::uint8_t* const here = window + scan;
    std::uint16_t start_pair;
    std::uint16_t end_pair;
    std::memcpy(&start_pair, here, 2);
    std::memcpy(&end_pair, here + best - 1, 2);
    do {
        const std::uint8_t* const there = window + candidate;
        std::uint16_t pair;
        std::memcpy(&pair, there + best - 1, 2);
        // Only a candidate that agrees around the length to beat and at the start can
        // be longer; the rest are skipped without a full comparison.
        if (pair == end_pair) {
            std::memcpy(&pair, there, 2);
            if (pair == start_pair) {
                const unsigned length = 2 + matching_bytes(here + 2, there + 2, max_match - 2);
                if (length > best) {
                    match_pos = candidate;
                    best = length;
                    if (length >= enough_length) break;
                    std::memcpy(&end_pair, here + best - 1, 2);
                }
            }
        }
        candidate = links[candidate & (window_half_bytes - 1)];
    } while (candidate > limit && --budget != 0);
    return best;
}

// The block data handed to end_block: the window from the block's start, if still there.
inline const std::uint8_t* block_data(long origin) {
    return origin >= 0 ? match_engine.window + origin : nullptr;
}

template <bool lower_near_end>
std::uint64_t run_lazy() {
    MatchEngine& e = match_engine;
    std::uint8_t* const window = e.window;
    std::uint16_t* const heads = e.hash_heads;
    std::uint16_t* const links = e.chain_links;
    const LevelParams params = e.params;
    unsigned enough_length = params.enough_length;

    unsigned scan = e.scan_pos;
    unsigned ahead = e.ahead_count;
    unsigned hash = e.hash_key;
    unsigned match_pos = e.match_pos;
    long origin = e.block_origin;
    unsigned match_length = min_match - 1;
    bool literal_pending = false;

    auto insert = [&](unsigned position) {
        hash = ((hash << hash_shift) ^ window[position + 2]) & hash_mask;
        const unsigned candidate = heads[hash];
        links[position & (window_half_bytes - 1)] = static_cast<std::uint16_t>(candidate);
        heads[hash] = static_cast<std::uint16_t>(position);
        return candidate;
    };
    auto block_input = [&] { return static_cast<std::uint32_t>(scan - origin); };
    auto end_this_block = [&] {
        end_block(block_data(origin), block_input(), false);
        origin = scan;
    };

    while (ahead != 0) {
        const unsigned candidate = ahead >= min_match ? insert(scan) : 0;
        const unsigned prior_length = match_length;
        const unsigned prior_pos = match_pos;
        match_length = min_match - 1;

        if (candidate != 0 && prior_length < params.lazy_limit && scan - candidate <= max_distance) {
            // Lowered for the rest of the entry: a search that stops at the first match
            // reaching the end of input never looks at bytes past it.
            if (lower_near_end && enough_length > ahead) enough_length = ahead;
            match_length = longest_match(params, enough_length, scan, candidate, prior_length,
                                         match_pos);
            if (match_length > ahead) match_length = ahead;
            if (match_length == min_match && scan - match_pos > far_limit_3) {
                match_length = min_match - 1;
            }
        }

        if (prior_length >= min_match && match_length <= prior_length) {
            // The previous position's match is at least as long: take it.
            const unsigned last_insert = scan + ahead - min_match;
            const bool end = record_symbol(scan - 1 - prior_pos, prior_length - min_match,
                                           block_input());
            ahead -= prior_length - 1;
            for (unsigned k = prior_length - 2; k != 0; --k) {
                ++scan;
                if (scan <= last_insert) insert(scan);
            }
            ++scan;
            literal_pending = false;
            match_length = min_match - 1;
            if (end) end_this_block();
        } else if (literal_pending) {
            if (record_symbol(0, window[scan - 1], block_input())) end_this_block();
            ++scan;
            --ahead;
        } else {
            literal_pending = true;
            ++scan;
            --ahead;
        }

        if (ahead < min_lookahead) {
            e.scan_pos = scan;
            e.ahead_count = ahead;
            e.match_pos = match_pos;
            e.block_origin = origin;
            refill_window();
            scan = e.scan_pos;
            ahead = e.ahead_count;
            match_pos = e.match_pos;
            origin = e.block_origin;
        }
    }
    if (literal_pending) record_symbol(0, window[scan - 1], block_input());

    e.scan_pos = scan;
    e.ahead_count = ahead;
    e.match_pos = match_pos;
    e.block_origin = origin;
    e.hash_key = hash;
    e.prior_length = match_length;
    e.params.enough_length = static_cast<std::uint16_t>(enough_length);
    return end_block(block_data(origin), block_input(), true);
}

// Levels 1..3: every match is emitted at once; no lazy evaluation and no far limit
// for 3-byte matches.
template <bool lower_near_end>
std::uint64_t run_greedy() {
    MatchEngine& e = match_engine;
    std::uint8_t* const window = e.window;
    const LevelParams params = e.params;
    unsigned enough_length = params.enough_length;

    auto insert = [&](unsigned position) {
        e.hash_key = ((e.hash_key << hash_shift) ^ window[position + 2]) & hash_mask;
        const unsigned candidate = e.hash_heads[e.hash_key];
        e.chain_links[position & (window_half_bytes - 1)] = static_cast<std::uint16_t>(candidate);
        e.hash_heads[e.hash_key] = static_cast<std::uint16_t>(position);
        return candidate;
    };
    auto block_input = [&] { return static_cast<std::uint32_t>(e.scan_pos - e.block_origin); };

    while (e.ahead_count != 0) {
        const unsigned candidate = e.ahead_count >= min_match ? insert(e.scan_pos) : 0;
        unsigned match_length = min_match - 1;
        if (candidate != 0 && e.scan_pos - candidate <= max_distance) {
            if (lower_near_end && enough_length > e.ahead_count) enough_length = e.ahead_count;
            match_length = longest_match(params, enough_length, e.scan_pos, candidate,
                                         min_match - 1, e.match_pos);
            if (match_length > e.ahead_count) match_length = e.ahead_count;
        }
        bool end;
        if (match_length >= min_match) {
            end = record_symbol(e.scan_pos - e.match_pos, match_length - min_match, block_input());
            e.ahead_count -= match_length;
            if (match_length <= params.lazy_limit && e.ahead_count >= min_match) {
                for (unsigned k = match_length - 1; k != 0; --k) insert(++e.scan_pos);
                ++e.scan_pos;
            } else {
                e.scan_pos += match_length;
                // The key hashes the last two bytes only, so it is rebuilt from them.
                e.hash_key = window[e.scan_pos];
                e.hash_key = ((e.hash_key << hash_shift) ^ window[e.scan_pos + 1]) & hash_mask;
            }
        } else {
            end = record_symbol(0, window[e.scan_pos], block_input());
            --e.ahead_count;
            ++e.scan_pos;
        }
        if (end) {
            end_block(block_data(e.block_origin), block_input(), false);
            e.block_origin = e.scan_pos;
        }
        if (e.ahead_count < min_lookahead) refill_window();
    }
    e.params.enough_length = static_cast<std::uint16_t>(enough_length);
    return end_block(block_data(e.block_origin), block_input(), true);
}

}  // namespace

void deflate_start(int level, std::uint16_t& flags, InputReader input) {
    if (level < 1 || level > 9) driver::fail_logic("bad pack level");
    MatchEngine& e = match_engine;
    e.params = level_table[level];
    flags = static_cast<std::uint16_t>(flags | e.params.flag_bits);
    std::fill(std::begin(e.hash_heads), std::end(e.hash_heads), 0);
    e.scan_pos = 0;
    e.block_origin = 0;
    e.match_pos = 0;
    e.prior_length = min_match - 1;
    e.hash_key = 0;
    e.input = input;
    e.input_done = false;

    e.ahead_count = read_into_window(e.window, window_bytes);
    if (e.ahead_count == 0) {
        e.input_done = true;
        return;
    }
    if (e.ahead_count < min_lookahead) refill_window();
    e.hash_key = e.window[0];
    e.hash_key = ((e.hash_key << hash_shift) ^ e.window[1]) & hash_mask;
}

template <bool lower_near_end>
std::uint64_t deflate_run() {
    return match_engine.params.lazy ? run_lazy<lower_near_end>() : run_greedy<lower_near_end>();
}
template std::uint64_t deflate_run<true>();
template std::uint64_t deflate_run<false>();

unsigned find_longest_match(unsigned candidate) {
    MatchEngine& e = match_engine;
    return longest_match(e.params, e.params.enough_length, e.scan_pos, candidate,
                         e.prior_length, e.match_pos);
}

void refill_window() {
    MatchEngine& e = match_engine;
    unsigned free = window_bytes - e.ahead_count - e.scan_pos;
    if (e.scan_pos >= slide_point) {
        slide_window();
        free += window_half_bytes;
    }
    e.ahead_count += read_into_window(e.window + e.scan_pos + e.ahead_count, free);
}

void deflate_release() {}

}  // namespace tavro::compress
