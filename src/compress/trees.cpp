// Block statistics, Huffman tree building and the emission of stored, fixed and
// dynamic blocks.
#include "compress/trees.h"

#include <algorithm>

namespace tavro::compress {
namespace {

// The canonical code assignment of RFC 1951, stored bit-reversed for put_bits: codes
// of one length are consecutive in symbol order, and shorter codes come first. The
// fixed trees are built with it at compile time, the dynamic ones for every block.
constexpr void assign_codes(CodeSlot* tree, int max_code) {
    std::uint16_t count[max_code_bits + 1] = {};
    for (int n = 0; n <= max_code; ++n) ++count[tree[n].len()];
    count[0] = 0;  // unused codes get no code
    std::uint16_t next[max_code_bits + 1] = {};
    unsigned code = 0;
    for (int bits = 1; bits <= max_code_bits; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(code);
    }
    for (int n = 0; n <= max_code; ++n) {
        const unsigned len = tree[n].len();
        if (len == 0) continue;
        tree[n].code() = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
}

constexpr FixedTrees make_fixed_trees() {
    FixedTrees trees{};
    for (int n = 0; n < fixed_literal_code_count; ++n) {
        trees.literal[n].len() = static_cast<std::uint16_t>(n < 144   ? 8
                                                            : n < 256 ? 9
                                                            : n < 280 ? 7
                                                                      : 8);
    }
    assign_codes(trees.literal, fixed_literal_code_count - 1);
    for (int n = 0; n < distance_code_count; ++n) trees.distance[n].len() = 5;
    assign_codes(trees.distance, distance_code_count - 1);
    return trees;
}

}  // namespace

constexpr FixedTrees fixed_trees = make_fixed_trees();
static_assert(fixed_trees.distance[6].code() == reverse_bits(6, 5));
static_assert(fixed_trees.literal[0].code() == reverse_bits(0x30, 8) &&
              fixed_trees.literal[end_of_block].code() == 0 &&
              fixed_trees.literal[144].code() == reverse_bits(0x190, 9));

void block_stage_init(BlockStage& b) {
    b.literal_info = {b.literal_tree,
                      fixed_trees.literal,
                      length_extra_bits.data(),
                      end_of_block + 1,
                      literal_code_count,
                      max_code_bits,
                      0};
    b.distance_info = {b.distance_tree,
                       fixed_trees.distance,
                       distance_extra_bits.data(),
                       0,
                       distance_code_count,
                       max_code_bits,
                       0};
    b.length_code_info = {
        b.length_code_tree,   nullptr, length_code_extra_bits.data(), 0, length_code_code_count,
        max_length_code_bits, 0};
}

void huffman_start(BlockStage& b, bool store_allowed) {
    BlockTally& t = b.tally;
    t.compressed_bytes = 0;
    t.compressed_bits = 0;
    t.text_class = text_undetermined;
    t.store_allowed = store_allowed;
    t.stored = false;
    t.block_vanished = false;
    // Every end_block resets the counts for the next block, but an entry given up
    // after a write failure ends in the middle of one.
    reset_block_counts(b);
}

void reset_block_counts(BlockStage& b) {
    for (int n = 0; n < literal_code_count; ++n) b.literal_tree[n].freq() = 0;
    for (int n = 0; n < distance_code_count; ++n) b.distance_tree[n].freq() = 0;
    for (int n = 0; n < length_code_code_count; ++n) b.length_code_tree[n].freq() = 0;
    b.literal_tree[end_of_block].freq() = 1;
    BlockTally& t = b.tally;
    t.dynamic_bits = 0;
    t.fixed_bits = 0;
    t.symbol_count = 0;
    t.match_count = 0;
    t.flag_count = 0;
    t.flag_byte = 0;
    t.flag_bit = 1;
}

bool block_pays_to_end(const BlockStage& b, std::uint32_t block_input_bytes) {
    const BlockTally& t = b.tally;
    std::uint32_t distance_bits = 0;
    for (unsigned code = 0; code < distance_code_count; ++code) {
        distance_bits += b.distance_tree[code].freq() * early_end_distance_bits(code);
    }
    return block_ends_early(t.symbol_count, t.match_count, distance_bits, block_input_bytes);
}

void classify_text(BlockStage& b) {
    unsigned other = 0;
    unsigned plain = 0;
    for (int n = 0; n < 7; ++n) other += b.literal_tree[n].freq();
    for (int n = 7; n < 128; ++n) plain += b.literal_tree[n].freq();
    for (int n = 128; n < 256; ++n) other += b.literal_tree[n].freq();
    b.tally.text_class = other <= plain / 4 ? 1 : 0;
}

// ---- building a tree ----

namespace {

// Lower frequency first; equal frequencies go by the lower depth, so that flat trees
// are preferred: node n is "smaller" than node m when its key is not greater.
constexpr int node_bits = 16;
inline std::uint64_t heap_entry(const TreeWork& k, const CodeSlot* tree, int n) {
    const std::uint64_t key = static_cast<std::uint64_t>(tree[n].freq()) << 8 | k.depth[n];
    return key << node_bits | static_cast<std::uint64_t>(n);
}
inline int node_of(std::uint64_t entry) {
    return static_cast<int>(entry & 0xFFFF);
}
inline std::uint64_t key_of(std::uint64_t entry) {
    return entry >> node_bits;
}

inline void sift_down(TreeWork& k, int at) {
    std::uint64_t* const heap = k.heap;
    const int heap_length = k.heap_length;
    const std::uint64_t v = heap[at];
    const std::uint64_t v_key = key_of(v);
    int j = at << 1;
    // The smaller child is chosen without a branch: which one it is follows the
    // frequencies and cannot be predicted. heap[j + 1] may be read past the heap's
    // end and ignored: the array holds every node of the largest tree, and the work
    // area starts zero-filled.
    while (j <= heap_length) {
        const std::uint64_t left = heap[j];
        const std::uint64_t right = heap[j + 1];
        const bool take_right = (j < heap_length) & (key_of(right) <= key_of(left));
        const std::uint64_t child = take_right ? right : left;
        j += take_right;
        if (v_key <= key_of(child)) break;
        heap[at] = child;
        at = j;
        j <<= 1;
    }
    heap[at] = v;
}

void assign_code_lengths(BlockStage& b, TreeInfo& info) {
    CodeSlot* tree = info.slots;
    const CodeSlot* fixed = info.fixed_slots;
    const int max_length = info.max_length;
    const int max_code = info.max_code;
    BlockTally& t = b.tally;
    TreeWork& k = b.work;
    std::uint16_t* const length_count = k.length_count;
    int overflow = 0;

    std::fill(std::begin(k.length_count), std::end(k.length_count), 0);
    // A parent's slot holds its length by the time its children are reached, because
    // the sorted area lists parents first.
    tree[node_of(k.heap[k.heap_top])].len() = 0;
    for (int h = k.heap_top + 1; h < heap_slots; ++h) {
        const int n = node_of(k.heap[h]);
        int bits = tree[tree[n].dad()].len() + 1;
        if (bits > max_length) {
            bits = max_length;
            ++overflow;
        }
        tree[n].len() = static_cast<std::uint16_t>(bits);
        if (n > max_code) continue;  // an inner node
        ++length_count[bits];
        const unsigned extra = n >= info.extra_base ? info.extra_bits[n - info.extra_base] : 0;
        const unsigned f = tree[n].freq();
        t.dynamic_bits += f * (static_cast<unsigned>(bits) + extra);
        if (fixed != nullptr) t.fixed_bits += f * (fixed[n].len() + extra);
    }
    if (overflow == 0) return;

    // Too long codes: move leaves down from the longest shorter length until the
    // counts form a complete code of at most max_length bits again.
    do {
        int bits = max_length - 1;
        while (length_count[bits] == 0) --bits;
        --length_count[bits];
        length_count[bits + 1] += 2;
        --length_count[max_length];
        overflow -= 2;
    } while (overflow > 0);

    // Hand the lengths out again, the longest to the least frequent leaves.
    int h = heap_slots;
    for (int bits = max_length; bits != 0; --bits) {
        int n = length_count[bits];
        while (n != 0) {
            const int m = node_of(k.heap[--h]);
            if (m > max_code) continue;
            if (tree[m].len() != bits) {
                t.dynamic_bits +=
                    static_cast<std::uint32_t>((bits - tree[m].len()) * tree[m].freq());
                tree[m].len() = static_cast<std::uint16_t>(bits);
            }
            --n;
        }
    }
}

}  // namespace

void build_huffman_tree(BlockStage& b, TreeInfo& info) {
    CodeSlot* tree = info.slots;
    const CodeSlot* fixed = info.fixed_slots;
    BlockTally& t = b.tally;
    TreeWork& k = b.work;
    int max_code = -1;

    k.heap_length = 0;
    k.heap_top = heap_slots;
    for (int n = 0; n < info.code_count; ++n) {
        if (tree[n].freq() != 0) {
            k.depth[n] = 0;
            k.heap[++k.heap_length] = heap_entry(k, tree, n);
            max_code = n;
        } else {
            tree[n].len() = 0;
        }
    }
    // At least two codes, so that every used code gets a non-zero length; a block
    // without matches thus still sends two distance codes, which all decoders accept.
    while (k.heap_length < 2) {
        const int forced = max_code < 2 ? ++max_code : 0;
        tree[forced].freq() = 1;
        k.depth[forced] = 0;
        k.heap[++k.heap_length] = heap_entry(k, tree, forced);
        --t.dynamic_bits;
        if (fixed != nullptr) t.fixed_bits -= fixed[forced].len();
    }
    info.max_code = max_code;

    for (int n = k.heap_length / 2; n >= 1; --n) sift_down(k, n);

    int node = info.code_count;  // inner nodes are numbered from here on
    do {
        const int n = node_of(k.heap[1]);
        k.heap[1] = k.heap[k.heap_length--];
        sift_down(k, 1);
        const int m = node_of(k.heap[1]);
        k.heap[--k.heap_top] = static_cast<std::uint64_t>(n);
        k.heap[--k.heap_top] = static_cast<std::uint64_t>(m);
        tree[node].freq() = static_cast<std::uint16_t>(tree[n].freq() + tree[m].freq());
        k.depth[node] = static_cast<std::uint8_t>(std::max(k.depth[n], k.depth[m]) + 1);
        tree[n].dad() = tree[m].dad() = static_cast<std::uint16_t>(node);
        k.heap[1] = heap_entry(k, tree, node++);
        sift_down(k, 1);
    } while (k.heap_length >= 2);
    k.heap[--k.heap_top] = static_cast<std::uint64_t>(node_of(k.heap[1]));

    assign_code_lengths(b, info);
    assign_codes(tree, max_code);
}

// ---- describing the dynamic trees ----

namespace {

constexpr int repeat_previous = 16;    // 3..6 copies of the previous length, 2 extra bits
constexpr int repeat_zero_short = 17;  // 3..10 zeros, 3 extra bits
constexpr int repeat_zero_long = 18;   // 11..138 zeros, 7 extra bits

// The run-length walk over a tree's code lengths, shared by counting and sending so
// that the two always agree: emit(symbol, extra_value, extra_bits) is called for every
// code-length symbol in the order it is sent.
template <typename Emit>
void walk_length_runs(const CodeSlot* tree, int max_code, Emit emit) {
    int previous = -1;
    int next = tree[0].len();
    int count = 0;
    int run_limit = next == 0 ? 138 : 7;
    int run_minimum = next == 0 ? 3 : 4;
    for (int n = 0; n <= max_code; ++n) {
        const int current = next;
        next = tree[n + 1].len();
        if (++count < run_limit && current == next) continue;
        if (count < run_minimum) {
            for (int i = 0; i < count; ++i) emit(current, 0, 0);
        } else if (current != 0) {
            if (current != previous) {
                emit(current, 0, 0);
                --count;
            }
            emit(repeat_previous, count - 3, 2);
        } else if (count <= 10) {
            emit(repeat_zero_short, count - 3, 3);
        } else {
            emit(repeat_zero_long, count - 11, 7);
        }
        count = 0;
        previous = current;
        if (next == 0) {
            run_limit = 138;
            run_minimum = 3;
        } else if (current == next) {
            run_limit = 6;
            run_minimum = 3;
        } else {
            run_limit = 7;
            run_minimum = 4;
        }
    }
}

inline void send_code(BitWriter& w, const CodeSlot* tree, int symbol) {
    put_bits(w, tree[symbol].code(), tree[symbol].len());
}

void count_length_runs(BlockStage& b, CodeSlot* tree, int max_code) {
    // A length no code can have ends the last run (the slot exists in both trees).
    tree[max_code + 1].len() = 0xFFFF;
    walk_length_runs(tree, max_code,
                     [&b](int symbol, int, int) { ++b.length_code_tree[symbol].freq(); });
}

void emit_length_runs(const BlockStage& b, BitWriter& w, const CodeSlot* tree, int max_code) {
    walk_length_runs(tree, max_code, [&](int symbol, int extra_value, int extra_bits) {
        send_code(w, b.length_code_tree, symbol);
        if (extra_bits != 0) {
            put_bits(w, static_cast<std::uint32_t>(extra_value), static_cast<unsigned>(extra_bits));
        }
    });
}

void emit_tree_header(const BlockStage& b, BitWriter& w, int lcodes, int dcodes, int blcodes) {
    put_bits(w, static_cast<std::uint32_t>(lcodes - 257), 5);
    put_bits(w, static_cast<std::uint32_t>(dcodes - 1), 5);
    put_bits(w, static_cast<std::uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank) {
        put_bits(w, b.length_code_tree[length_code_order[static_cast<unsigned>(rank)]].len(), 3);
    }
    emit_length_runs(b, w, b.literal_tree, lcodes - 1);
    emit_length_runs(b, w, b.distance_tree, dcodes - 1);
}

// The most bits one symbol adds: a length code and its extra bits, a distance code
// and its extra bits.
constexpr unsigned max_symbol_bits = max_code_bits + 5 + max_code_bits + 13;
static_assert(7 + max_symbol_bits <= 64,
              "after a flush at most 7 bits are pending, and one symbol must still fit");

// A length's whole output, its code and extra bits in one field: the bits in the low
// 24, their number above them. Made per block, 256 entries, so that a match's length
// costs one look-up.
constexpr unsigned field_count_shift = 24;
static_assert(max_code_bits + 5 < field_count_shift);

void make_length_fields(const CodeSlot* literal_codes, std::uint32_t* fields) {
    for (unsigned lc = 0; lc < 256; ++lc) {
        const unsigned code = code_maps.length_code_map[lc];
        const CodeSlot slot = literal_codes[end_of_block + 1 + code];
        // A code the block does not use has length 0, or the run walk's end mark
        // past the last used code; its field is never sent.
        if (slot.len() == 0 || slot.len() > max_code_bits) {
            fields[lc] = 0;
            continue;
        }
        const unsigned extra_value = lc - code_maps.length_base[code];
        fields[lc] = (slot.code() | extra_value << slot.len()) |
                     static_cast<std::uint32_t>(slot.len() + length_extra_bits[code])
                         << field_count_shift;
    }
}

void emit_block_symbols(const BlockTally& t, BitWriter& writer, const CodeSlot* literal_codes,
                        const CodeSlot* distance_codes) {
    std::uint32_t length_fields[256];
    make_length_fields(literal_codes, length_fields);
    // The writer lives in a local for the whole block so its fields stay in registers;
    // one symbol adds at most max_symbol_bits, then the whole bytes are flushed.
    BitWriter w = writer;
    flush_whole_bytes(w);  // put_bits may have left up to 47 bits pending
    unsigned flags = 0;
    unsigned match_index = 0;
    for (unsigned i = 0; i < t.symbol_count; ++i) {
        if ((i & 7) == 0) flags = t.flag_buffer[i >> 3];
        const unsigned lc = t.symbol_buffer[i];
        if ((flags & 1) == 0) {
            const CodeSlot literal = literal_codes[lc];
            w.bit_buffer |= static_cast<std::uint64_t>(literal.code()) << w.bit_count;
            w.bit_count += literal.len();
        } else {
            const std::uint32_t length = length_fields[lc];
            w.bit_buffer |= static_cast<std::uint64_t>(length & ((1u << field_count_shift) - 1))
                            << w.bit_count;
            w.bit_count += length >> field_count_shift;

            const unsigned distance = t.distance_buffer[match_index++];
            const unsigned dcode = distance_code(distance);
            const CodeSlot dslot = distance_codes[dcode];
            const std::uint64_t extra = distance - code_maps.distance_base[dcode];
            w.bit_buffer |= (dslot.code() | extra << dslot.len()) << w.bit_count;
            w.bit_count += static_cast<unsigned>(dslot.len() + distance_extra_bits[dcode]);
        }
        flags >>= 1;
        flush_whole_bytes(w);
    }
    writer = w;
    send_code(writer, literal_codes, end_of_block);
}

// Carries whole bytes of compressed_bits into compressed_bytes.
inline void add_compressed_bits(BlockTally& t, std::uint32_t bits) {
    const std::uint64_t total = static_cast<std::uint64_t>(t.compressed_bits) + bits;
    t.compressed_bytes += total >> 3;
    t.compressed_bits = static_cast<std::uint32_t>(total & 7);
}

}  // namespace

int build_length_code_tree(BlockStage& b) {
    count_length_runs(b, b.literal_tree, b.literal_info.max_code);
    count_length_runs(b, b.distance_tree, b.distance_info.max_code);
    build_huffman_tree(b, b.length_code_info);
    // Trailing code-length codes of length 0 are not sent, but at least four are.
    int last_index = length_code_code_count - 1;
    for (; last_index >= 3; --last_index) {
        if (b.length_code_tree[length_code_order[static_cast<unsigned>(last_index)]].len() != 0) {
            break;
        }
    }
    b.tally.dynamic_bits += static_cast<std::uint32_t>(3 * (last_index + 1) + 5 + 5 + 4);
    return last_index;
}

// ---- ending a block ----

BlockPlan plan_block(BlockStage& b, bool data_present, std::uint32_t stored_len, bool last) {
    BlockTally& t = b.tally;
    // The last, partial group of flags; not counted, only read by emit_block_symbols.
    t.flag_buffer[t.flag_count] = t.flag_byte;

    if (t.text_class == text_undetermined) classify_text(b);

    build_huffman_tree(b, b.literal_info);
    build_huffman_tree(b, b.distance_info);
    const int last_index = build_length_code_tree(b);

    // Whole bytes of each encoding, the 3 bits of the block header included.
    const std::uint32_t fixed_bytes = (t.fixed_bits + 3 + 7) / 8;
    std::uint32_t best_bytes = (t.dynamic_bits + 3 + 7) / 8;
    if (fixed_bytes <= best_bytes) best_bytes = fixed_bytes;

    const bool nothing_written = t.compressed_bytes == 0 && t.compressed_bits == 0;
    if (stored_len <= best_bytes && last && t.store_allowed && nothing_written) {
        return {BlockKind::whole_input, last_index};
    }
    // The block's input is still in the window, and no more than 65535 bytes of it:
    // a block starts and ends inside the window, which slides before a block could
    // span all of it.
    if (stored_len + 4 <= best_bytes && data_present) return {BlockKind::stored, last_index};
    if (fixed_bytes == best_bytes) return {BlockKind::fixed, last_index};
    return {BlockKind::dynamic, last_index};
}

std::uint32_t coded_block_bits(const BlockStage& b, const BlockPlan& plan) {
    return 3 + (plan.kind == BlockKind::fixed ? b.tally.fixed_bits : b.tally.dynamic_bits);
}

void write_coded_block(const BlockStage& b, BitWriter& w, const BlockPlan& plan, bool last) {
    if (plan.kind == BlockKind::fixed) {
        put_bits(w, 2 + (last ? 1 : 0), 3);
        emit_block_symbols(b.tally, w, fixed_trees.literal, fixed_trees.distance);
    } else {
        put_bits(w, 4 + (last ? 1 : 0), 3);
        emit_tree_header(b, w, b.literal_info.max_code + 1, b.distance_info.max_code + 1,
                         plan.last_length_code + 1);
        emit_block_symbols(b.tally, w, b.literal_tree, b.distance_tree);
    }
}

std::uint64_t end_block(BlockStage& b, BitWriter& w, const std::uint8_t* data,
                        std::uint32_t stored_len, bool last) {
    BlockTally& t = b.tally;
    const BlockPlan plan = plan_block(b, data != nullptr, stored_len, last);
    if (plan.kind == BlockKind::whole_input) {
        // The whole input in one block that does not compress: the entry becomes a
        // stored one, its data the raw input without deflate framing.
        if (data == nullptr) {
            t.block_vanished = true;
            return 0;
        }
        copy_stored_block(w, data, stored_len, false);
        t.compressed_bytes = stored_len;
        t.stored = true;
    } else if (plan.kind == BlockKind::stored) {
        put_bits(w, last ? 1 : 0, 3);
        t.compressed_bytes += stored_len + 4 + (t.compressed_bits + 3 + 7) / 8;
        t.compressed_bits = 0;
        copy_stored_block(w, data, stored_len, true);
    } else {
        write_coded_block(b, w, plan, last);
        add_compressed_bits(t, coded_block_bits(b, plan));
    }
    reset_block_counts(b);

    if (last) {
        align_to_byte(w);
        add_compressed_bits(t, 7);
    }
    return t.compressed_bytes + t.compressed_bits / 8;
}

}  // namespace tavro::compress
