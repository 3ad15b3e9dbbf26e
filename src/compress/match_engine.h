#pragma once
// The match engine, the first stage of deflate: reads an entry's input through a
// sliding window of two 32 KiB halves, finds repeated strings with hash chains and
// lazy evaluation, and hands literals and (length, distance) matches to the block
// stage (trees.h), which decides where blocks end.
//
// Algorithm, in short: every position's 3-byte string is inserted into a hash chain;
// at each position the chain is searched for the longest earlier match, nearest first
// (so the nearest wins equal lengths); a match is emitted only when the next position
// does not give a longer one. Matches of 3 bytes more than 4 KiB back are dropped,
// they rarely pay. Near the end of input enough_length is lowered to the bytes left,
// so that no search ever depends on window bytes past the input.
//
// Contract:
//  - deflate_start(engine, params, input) sets the engine up for an entry and reads
//    the first input through `input`; a read error ends the input like its end and
//    sets read_failed. The block stage is started (huffman_start) before it.
//  - deflate_run(state) consumes the whole input and returns the
//    entry's compressed size in bytes, from the final end_block. The same input gives
//    the same bytes, however the input callback splits it. When the writer fails it
//    stops at the end of that block and reads no further.
//  - All state is in the MatchEngine; peak memory does not depend on the input size.
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compress/little_endian.h"
#include "compress/stream_io.h"
#include "compress/trees.h"

namespace tavro::compress {

inline constexpr unsigned window_half_bytes = 32768;
inline constexpr unsigned window_bytes = 2 * window_half_bytes;
inline constexpr unsigned window_slack_bytes = 8;
inline constexpr unsigned min_match = 3;
inline constexpr unsigned max_match = 258;
// A search needs max_match + min_match + 1 bytes ahead; the window is refilled when
// fewer are left.
inline constexpr unsigned min_lookahead = max_match + min_match + 1;
// Candidates farther back are not used, so that a match never reaches into the half
// that the next slide drops.
inline constexpr unsigned max_distance = window_half_bytes - min_lookahead;
// A 3-byte match farther back than this costs about as much as its three literals.
inline constexpr unsigned far_limit_3 = 4096;
inline constexpr unsigned hash_bits = 15;
inline constexpr unsigned hash_size = 1u << hash_bits;
inline constexpr unsigned hash_mask = hash_size - 1;
// Three shifts move a byte out of the 15-bit key, so the key hashes exactly 3 bytes.
inline constexpr unsigned hash_shift = 5;
inline constexpr unsigned slide_point = window_half_bytes + max_distance;
static_assert(slide_point == 65274 && max_distance == 32506 && min_lookahead == 262);
static_assert((hash_bits + hash_shift - 1) / hash_shift == min_match);

// One row of level_table.
struct LevelParams {
    // Once the length to beat is this long, a search walks a quarter of the chain.
    std::uint16_t reduce_at;
    // Lazy loop: no search at the next position after a match this long. Greedy loop:
    // the longest match whose inner strings are inserted into the hash.
    std::uint16_t lazy_limit;
    // A search stops at the first match this long.
    std::uint16_t enough_length;
    // The most candidates one search examines.
    std::uint16_t chain_budget;
    bool lazy;                // the lazy loop (levels 4..9) or the greedy one (1..3)
    std::uint16_t flag_bits;  // general purpose flag bits of the entry that tell the level
};

// Level 6 is the only one the archiver uses; the rest are kept for callers of the codec.
inline constexpr LevelParams level_table[10] = {
    //  reduce lazy enough chain lazy   flags
    {0, 0, 0, 0, false, 0},         // 0: rejected
    {4, 4, 8, 4, false, 4},         // 1
    {4, 5, 16, 8, false, 4},        // 2
    {4, 6, 32, 32, false, 0},       // 3
    {4, 4, 16, 16, true, 0},        // 4
    {8, 16, 32, 32, true, 0},       // 5
    {8, 16, 128, 128, true, 0},     // 6
    {8, 32, 128, 256, true, 0},     // 7
    {32, 128, 258, 1024, true, 2},  // 8
    {32, 258, 258, 4096, true, 2},  // 9
};

// The hash chain entry of one position: the next positions down its chain, so that a
// walk loads four candidates at a time and the chain of dependent loads that bounds
// it is a quarter as long. down[0] is the previous position inserted with the same
// hash (0 ends a chain); down[k] is down[k - 1] of down[0] as it was when the
// position was inserted. Wherever a search can reach down[k] it is the true (k+1)-th
// position down the chain, because an entry close enough to be searched has not been
// overwritten.
struct ChainLink {
    std::uint16_t down[4];
};

struct MatchEngine {
    // Input bytes; position 0 is the oldest byte still held. The few bytes past the
    // end are never input; they let a prefetch read ahead without a bounds check.
    std::uint8_t window[window_bytes + window_slack_bytes];
    // Per hash value the latest position inserted with it; 0 means none, so position
    // 0 is never a match candidate.
    std::uint16_t hash_heads[hash_size];
    // Per position mod 32768 its chain link (see ChainLink).
    ChainLink chain_links[window_half_bytes];
    unsigned scan_pos;
    unsigned ahead_count;   // valid input bytes from scan_pos on
    long block_origin;      // first input byte of the current block; negative once slid out
    unsigned match_pos;     // start of the longest match of the last search
    unsigned prior_length;  // match chosen at the previous position (2 = none)
    bool literal_pending;   // the byte before scan_pos is still to be emitted
    // The input position of window[0]: 32768 times the slides so far.
    std::uint64_t window_origin;
    unsigned hash_key;  // rolling hash of the string at scan_pos
    bool input_done;
    bool read_failed;  // the input ended in a read error
    LevelParams params;
    InputSource input;
};

constexpr bool valid_level(int level) {
    return level >= 1 && level <= 9;
}
void deflate_start(MatchEngine& e, const LevelParams& params, InputSource input);
// Sets the engine up to go on, from input position window_origin + scan, as a run
// that reached that loop top in the given lazy state (prior_length, match_pos in
// the window, literal_pending): `input` delivers the input from window_origin on,
// which is a multiple of 32768 with scan in 32506..65274, as a run's window is at
// a loop top, and the position is at least 262 bytes before the end of input.
// Every position after the window's first goes into the hash chains, in order, as
// the run put them there; where a run never looks they may differ. Returns false
// when the input ends before the window is full.
bool deflate_resume(MatchEngine& e, const LevelParams& params, InputSource input,
                    std::uint64_t window_origin, unsigned scan, unsigned prior_length,
                    unsigned match_pos, bool literal_pending);
// Runs on the whole work area (deflate_state.h), its engine, blocks and writer: the
// hot loop then reaches all three from one base register.
// lower_near_end = false keeps enough_length as the level gives it up to the end of
// input; only the cross-check against another deflater uses it.
struct DeflateState;
template <bool lower_near_end = true>
std::uint64_t deflate_run(DeflateState& s);
extern template std::uint64_t deflate_run<true>(DeflateState&);
extern template std::uint64_t deflate_run<false>(DeflateState&);

// The lazy loop (levels 4..9) as deflate_run runs it, handing its symbols to
// `parse` instead of the block stage (segment_parse.h); the block stage and the
// writer are not touched.
struct SegmentParse;
void parse_segment(DeflateState& s, SegmentParse& parse);

// The number of equal leading bytes of a and b, at most limit: sixteen bytes at a
// time where vectors compare them, then eight, the first difference found by
// counting the zero bits of the words' difference on the side of the first byte:
// the trailing ones on a little-endian host, the leading ones on a big-endian one.
// Reads up to the limit.
inline unsigned matching_bytes(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) {
    unsigned n = 0;
#if defined(__SSE2__)
    // Sixteen at a time where the CPU compares vectors (every x86-64 does).
    while (n + 16 <= limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
        const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (equal != 0xFFFF) return n + static_cast<unsigned>(std::countr_one(equal));
        n += 16;
    }
#endif
    while (n + 8 <= limit) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (const std::uint64_t diff = x ^ y; diff != 0) {
            const int equal_bits =
                host_is_little_endian ? std::countr_zero(diff) : std::countl_zero(diff);
            return n + static_cast<unsigned>(equal_bits) / 8;
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

}  // namespace tavro::compress
