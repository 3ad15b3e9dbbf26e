#pragma once
// The block stage of deflate: collects the match engine's symbols for one block,
// tells the engine when the block should end, and writes the block as a stored,
// fixed-code or dynamic-code deflate block, whichever is shortest (fixed wins a tie
// with dynamic). At the end of an entry whose input fits one block it may instead
// write the input as raw bytes and switch the entry to method 0 (the whole-input
// store fallback). At an entry's first block the data is classified as text or not.
//
// Contract:
//  - block_stage_init runs once for a BlockStage in its final place; huffman_start
//    runs before the engine starts an entry and says whether the whole-input store
//    fallback may apply (it may only where the reader can be told the entry is stored).
//  - record_symbol takes a literal (distance 0, lc the byte) or a match (distance
//    1..32768, lc = length - 3), with the number of input bytes the block covers so
//    far (the engine's position minus the block's start, for the early-end test),
//    and returns true when the block should end after it. record_literal is the
//    same for a literal.
//  - end_block writes the block and returns the entry's deflate output so far, in
//    bytes. data points at the block's input bytes in the engine's window, or is
//    null once they have slid out; stored_len is the number of input bytes it covers.
//    A write failure is left in the writer's `failed` for the caller to see.
//
// Every tree, heap and buffer lives in the BlockStage; nothing is allocated. The code
// maps and the fixed trees are constant data.
#include <array>
#include <cstdint>

#include "compress/bit_writer.h"

namespace tavro::compress {

inline constexpr int literal_code_count = 286;  // 256 literals, end of block, 29 lengths
inline constexpr int fixed_literal_code_count = 288;
inline constexpr int distance_code_count = 30;
inline constexpr int length_code_code_count = 19;  // the code-length alphabet 0..18
inline constexpr int end_of_block = 256;
inline constexpr int max_code_bits = 15;
inline constexpr int max_length_code_bits = 7;
// Leaves plus inner nodes of the largest tree: the heap and the depth table.
inline constexpr int heap_slots = 2 * literal_code_count + 1;

// A block ends one symbol before the symbol buffer is full, or when the distance
// buffer is, so that a block's frequencies always fit 16 bits.
inline constexpr unsigned symbol_buffer_size = 32768;
inline constexpr unsigned max_block_symbols = symbol_buffer_size - 1;
inline constexpr unsigned max_block_matches = 32768;
// Every this many symbols the block is checked for ending early.
inline constexpr unsigned early_end_interval = 4096;

// One slot of a tree: two 16-bit halves. While the tree is built they hold the
// frequency and the parent node; afterwards the code (bit-reversed, ready for
// put_bits) and its length (0 = unused). Plain fields behind named accessors, so that
// the second use reads what the first wrote without going through a union.
struct CodeSlot {
    std::uint16_t first;
    std::uint16_t second;

    constexpr std::uint16_t& freq() { return first; }
    constexpr std::uint16_t freq() const { return first; }
    constexpr std::uint16_t& code() { return first; }
    constexpr std::uint16_t code() const { return first; }
    constexpr std::uint16_t& dad() { return second; }
    constexpr std::uint16_t& len() { return second; }
    constexpr std::uint16_t len() const { return second; }
};

struct TreeInfo {
    CodeSlot* slots;
    const CodeSlot* fixed_slots;     // null for the code-length tree
    const std::uint8_t* extra_bits;  // per code from extra_base on
    int extra_base;
    int code_count;
    int max_length;
    int max_code;  // largest code with non-zero frequency, set by build_huffman_tree
};

struct BlockTally {
    std::uint8_t symbol_buffer[symbol_buffer_size];    // literal byte or match length - 3
    std::uint16_t distance_buffer[max_block_matches];  // match distance - 1
    std::uint8_t flag_buffer[symbol_buffer_size / 8];  // bit i mod 8 of byte i / 8: a match
    unsigned symbol_count;
    unsigned match_count;
    unsigned flag_count;  // complete flag bytes
    std::uint8_t flag_byte;
    std::uint8_t flag_bit;
    std::uint32_t dynamic_bits;  // the block in dynamic encoding, tree header included
    std::uint32_t fixed_bits;    // the block in fixed encoding
    // The entry's deflate output so far: whole bytes, and the 0..7 bits beyond them.
    // 64 bits, so that an entry of 4 GiB or more is reported, never wrapped.
    std::uint64_t compressed_bytes;
    std::uint32_t compressed_bits;
    // The entry's text classification: text_undetermined until its first block.
    std::uint16_t text_class;
    bool store_allowed;   // the whole-input store fallback may apply
    bool stored;          // it did: the output is the raw input
    bool block_vanished;  // it should have, but the block's input had slid out
};

inline constexpr std::uint16_t text_undetermined = 0xFFFF;

// Work areas of build_huffman_tree. The heap uses positions 1..heap_length; the nodes
// taken off it are stored from the top of the same array downwards (heap_top), so
// that parents always come before their children there. Heap entries carry their
// node's order key above the node number, so that a comparison needs no look-up;
// the sorted area holds plain node numbers.
struct TreeWork {
    std::uint64_t heap[heap_slots];
    int heap_length;
    int heap_top;
    std::uint8_t depth[heap_slots];
    std::uint16_t length_count[max_code_bits + 1];
};

// Everything of the block stage for one deflater. The TreeInfo records point into the
// same object, so it stays where block_stage_init found it.
struct BlockStage {
    BlockTally tally;
    CodeSlot literal_tree[heap_slots];
    CodeSlot distance_tree[2 * distance_code_count + 1];
    CodeSlot length_code_tree[2 * length_code_code_count + 1];
    TreeInfo literal_info;
    TreeInfo distance_info;
    TreeInfo length_code_info;
    TreeWork work;
};

// ---- the code maps of the deflate format ----

inline constexpr std::array<std::uint8_t, 29> length_extra_bits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<std::uint8_t, 30> distance_extra_bits = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::array<std::uint8_t, 19> length_code_extra_bits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code-length codes' own lengths are sent.
inline constexpr std::array<std::uint8_t, 19> length_code_order = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct CodeMaps {
    std::array<std::uint8_t, 256> length_code_map;    // length - 3 -> length code - 257
    std::array<std::uint8_t, 512> distance_code_map;  // see distance_code()
    std::array<std::uint16_t, 29> length_base;        // first length of a code, minus 3
    std::array<std::uint16_t, 30> distance_base;      // first distance of a code, minus 1
};

constexpr CodeMaps make_code_maps() {
    CodeMaps maps{};
    unsigned length = 0;
    for (unsigned code = 0; code < 28; ++code) {
        maps.length_base[code] = static_cast<std::uint16_t>(length);
        for (unsigned n = 0; n < (1u << length_extra_bits[code]); ++n) {
            maps.length_code_map[length++] = static_cast<std::uint8_t>(code);
        }
    }
    // Length 258 has a code of its own, although 227..258 would fit the one before.
    maps.length_base[28] = 255;
    maps.length_code_map[255] = 28;

    unsigned distance = 0;
    for (unsigned code = 0; code < 16; ++code) {
        maps.distance_base[code] = static_cast<std::uint16_t>(distance);
        for (unsigned n = 0; n < (1u << distance_extra_bits[code]); ++n) {
            maps.distance_code_map[distance++] = static_cast<std::uint8_t>(code);
        }
    }
    distance >>= 7;  // from here on the map is indexed by (distance - 1) / 128
    for (unsigned code = 16; code < 30; ++code) {
        maps.distance_base[code] = static_cast<std::uint16_t>(distance << 7);
        for (unsigned n = 0; n < (1u << (distance_extra_bits[code] - 7)); ++n) {
            maps.distance_code_map[256 + distance++] = static_cast<std::uint8_t>(code);
        }
    }
    return maps;
}
inline constexpr CodeMaps code_maps = make_code_maps();

// The distance code of a match distance minus 1 (0..32767).
constexpr unsigned distance_code(unsigned distance_minus_1) {
    return distance_minus_1 < 256 ? code_maps.distance_code_map[distance_minus_1]
                                  : code_maps.distance_code_map[256 + (distance_minus_1 >> 7)];
}

struct FixedTrees {
    CodeSlot literal[fixed_literal_code_count];
    CodeSlot distance[distance_code_count];
};
extern const FixedTrees fixed_trees;

// ---- the operations ----

void block_stage_init(BlockStage& b);
void huffman_start(BlockStage& b, bool store_allowed);
void reset_block_counts(BlockStage& b);
// ---- the early-end rule ----
// One rule for the block stage and for the parallel deflater's BlockPlacer, which
// re-models the one-thread run's block ends: the two must agree exactly for the
// parallel output to equal the one-thread output byte for byte.

// Whether the block is tested for ending early after its symbol_count-th symbol.
constexpr bool is_early_end_test(std::uint32_t symbol_count) {
    return symbol_count % early_end_interval == 0;
}
// What a match's distance adds to the early-end estimate: its code, taken as 5 bits,
// and its extra bits.
constexpr std::uint32_t early_end_distance_bits(unsigned distance_code) {
    return 5u + distance_extra_bits[distance_code];
}
// The block ends early when fewer than half of its symbols are matches and its
// symbols, estimated at 8 bits each plus distance_bits (the sum of
// early_end_distance_bits over its matches), take less than half the input bytes
// that it covers.
constexpr bool block_ends_early(std::uint32_t symbol_count, std::uint32_t match_count,
                                std::uint32_t distance_bits, std::uint32_t block_input_bytes) {
    const std::uint32_t out_bytes = (symbol_count * 8u + distance_bits) / 8;
    return match_count < symbol_count / 2 && out_bytes < block_input_bytes / 2;
}
// block_ends_early for the block the stage holds, at a test point;
// block_input_bytes is the number of input bytes the block covers so far.
bool block_pays_to_end(const BlockStage& b, std::uint32_t block_input_bytes);

// Adds one symbol to the block's tally: record_symbol without asking whether the
// block should end.
inline void tally_symbol(BlockStage& b, unsigned distance, unsigned lc) {
    BlockTally& t = b.tally;
    t.symbol_buffer[t.symbol_count++] = static_cast<std::uint8_t>(lc);
    if (distance == 0) {
        ++b.literal_tree[lc].freq();
    } else {
        --distance;
        ++b.literal_tree[end_of_block + 1 + code_maps.length_code_map[lc]].freq();
        ++b.distance_tree[distance_code(distance)].freq();
        t.distance_buffer[t.match_count++] = static_cast<std::uint16_t>(distance);
        t.flag_byte |= t.flag_bit;
    }
    t.flag_bit = static_cast<std::uint8_t>(t.flag_bit << 1);
    if ((t.symbol_count & 7) == 0) {
        t.flag_buffer[t.flag_count++] = t.flag_byte;
        t.flag_byte = 0;
        t.flag_bit = 1;
    }
}

// Records one symbol; block_input_bytes is the engine's position minus the start of
// the block at the time of the call. True when the block should end after it.
inline bool record_symbol(BlockStage& b, unsigned distance, unsigned lc,
                          std::uint32_t block_input_bytes) {
    tally_symbol(b, distance, lc);
    const BlockTally& t = b.tally;
    if (is_early_end_test(t.symbol_count) && block_pays_to_end(b, block_input_bytes)) {
        return true;
    }
    return t.symbol_count == max_block_symbols || t.match_count == max_block_matches;
}

// record_symbol for a literal, the commonest symbol, with only the tests a literal
// can make true.
inline bool record_literal(BlockStage& b, unsigned literal, std::uint32_t block_input_bytes) {
    BlockTally& t = b.tally;
    const unsigned count = t.symbol_count;
    const unsigned flag_bit = t.flag_bit;
    t.symbol_buffer[count] = static_cast<std::uint8_t>(literal);
    ++b.literal_tree[literal].freq();
    const unsigned new_count = count + 1;
    t.symbol_count = new_count;
    if ((new_count & 7) == 0) {
        t.flag_buffer[t.flag_count++] = t.flag_byte;
        t.flag_byte = 0;
        t.flag_bit = 1;
    } else {
        t.flag_bit = static_cast<std::uint8_t>(flag_bit << 1);
    }
    if (is_early_end_test(new_count) && block_pays_to_end(b, block_input_bytes)) {
        return true;
    }
    return new_count == max_block_symbols;
}

std::uint64_t end_block(BlockStage& b, BitWriter& w, const std::uint8_t* data,
                        std::uint32_t stored_len, bool last);

// end_block in its two halves, for the parallel deflater, which builds and codes
// blocks apart from writing them: plan_block builds the trees and chooses the
// encoding (data_present: the block's input is still in the window); a fixed or
// dynamic block is then written by write_coded_block, coded_block_bits long.
enum class BlockKind : std::uint8_t { whole_input, stored, fixed, dynamic };
struct BlockPlan {
    BlockKind kind;
    int last_length_code;  // of build_length_code_tree
};
BlockPlan plan_block(BlockStage& b, bool data_present, std::uint32_t stored_len, bool last);
std::uint32_t coded_block_bits(const BlockStage& b, const BlockPlan& plan);
void write_coded_block(const BlockStage& b, BitWriter& w, const BlockPlan& plan, bool last);

void classify_text(BlockStage& b);

// Builds the tree's code lengths (at most info.max_length bits) and codes from the
// frequencies in its slots, and adds the block's cost to the tally's estimates.
void build_huffman_tree(BlockStage& b, TreeInfo& info);
// The tree of the code-length codes that describe the two other trees; returns the
// index (in transmission order) of the last code-length code to send.
int build_length_code_tree(BlockStage& b);

}  // namespace tavro::compress
