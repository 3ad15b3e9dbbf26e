#include "compress/trees.h"

#include <algorithm>

#include "compress/bit_writer.h"
#include "compress/packer.h"
#include "driver/errors.h"

namespace tavro::compress {

BlockTally block_tally;
CodeSlot literal_tree[heap_slots];
CodeSlot distance_tree[2 * distance_code_count + 1];
CodeSlot length_code_tree[2 * length_code_code_count + 1];

namespace {

// Work areas of build_huffman_tree. The heap uses positions 1..heap_length; the nodes
// taken off it are stored from the top of the same array downwards (heap_top), so
// that parents always come before their children there.
// Heap entries carry their node's order key above the node number, so that a
// comparison needs no look-up; the sorted area holds plain node numbers.
std::uint64_t heap[heap_slots];
int heap_length;
int heap_top;
std::uint8_t depth[heap_slots];
std::uint16_t length_count[max_code_bits + 1];

constexpr FixedTrees make_fixed_trees() {
    FixedTrees trees{};
    std::uint16_t counts[max_code_bits + 1] = {};
    for (int n = 0; n < fixed_literal_code_count; ++n) {
        const int len = n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8;
        trees.literal[n].code = 0;
        trees.literal[n].len = static_cast<std::uint16_t>(len);
        ++counts[len];
    }
    // The canonical assignment, as assign_codes does it for the dynamic trees.
    std::uint16_t next[max_code_bits + 1] = {};
    unsigned code = 0;
    for (int bits = 1; bits <= max_code_bits; ++bits) {
        code = (code + counts[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(code);
    }
    for (int n = 0; n < fixed_literal_code_count; ++n) {
        const unsigned len = trees.literal[n].len;
        trees.literal[n].code = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
    for (int n = 0; n < distance_code_count; ++n) {
        trees.distance[n].code = static_cast<std::uint16_t>(reverse_bits(n, 5));
        trees.distance[n].len = 5;
    }
    return trees;
}

}  // namespace

constexpr FixedTrees fixed_trees = make_fixed_trees();

TreeInfo literal_info = {literal_tree,
                         fixed_trees.literal,
                         length_extra_bits.data(),
                         end_of_block + 1,
                         literal_code_count,
                         max_code_bits,
                         0};
TreeInfo distance_info = {distance_tree,
                          fixed_trees.distance,
                          distance_extra_bits.data(),
                          0,
                          distance_code_count,
                          max_code_bits,
                          0};
TreeInfo length_code_info = {
    length_code_tree,     nullptr, length_code_extra_bits.data(), 0, length_code_code_count,
    max_length_code_bits, 0};

void huffman_start(std::uint16_t* attributes_target, std::uint16_t* method_target) {
    static bool started = false;
    BlockTally& t = block_tally;
    t.attributes_target = attributes_target;
    t.method_target = method_target;
    t.compressed_bytes = 0;
    t.compressed_bits = 0;
    // Every end_block resets the counts for the next block; an entry ended by a fatal
    // error never reaches another huffman_start.
    if (!started) {
        reset_block_counts();
        started = true;
    }
}

void reset_block_counts() {
    for (int n = 0; n < literal_code_count; ++n) literal_tree[n].freq = 0;
    for (int n = 0; n < distance_code_count; ++n) distance_tree[n].freq = 0;
    for (int n = 0; n < length_code_code_count; ++n) length_code_tree[n].freq = 0;
    literal_tree[end_of_block].freq = 1;
    BlockTally& t = block_tally;
    t.dynamic_bits = 0;
    t.fixed_bits = 0;
    t.symbol_count = 0;
    t.match_count = 0;
    t.flag_count = 0;
    t.flag_byte = 0;
    t.flag_bit = 1;
}

bool block_pays_to_end(std::uint32_t block_input_bytes) {
    const BlockTally& t = block_tally;
    std::uint32_t out_bits = t.symbol_count * 8u;
    for (int code = 0; code < distance_code_count; ++code) {
        out_bits += distance_tree[code].freq * (5u + distance_extra_bits[code]);
    }
    const std::uint32_t out_bytes = out_bits / 8;
    return t.match_count < t.symbol_count / 2 && out_bytes < block_input_bytes / 2;
}

void classify_text() {
    unsigned other = 0;
    unsigned plain = 0;
    for (int n = 0; n < 7; ++n) other += literal_tree[n].freq;
    for (int n = 7; n < 128; ++n) plain += literal_tree[n].freq;
    for (int n = 128; n < 256; ++n) other += literal_tree[n].freq;
    *block_tally.attributes_target = other <= plain / 4 ? 1 : 0;
}

// ---- building a tree ----

namespace {

// Lower frequency first; equal frequencies go by the lower depth, so that flat trees
// are preferred: node n is "smaller" than node m when its key is not greater.
constexpr int node_bits = 16;
inline std::uint64_t heap_entry(const CodeSlot* tree, int n) {
    const std::uint64_t key = static_cast<std::uint64_t>(tree[n].freq) << 8 | depth[n];
    return key << node_bits | static_cast<std::uint64_t>(n);
}
inline int node_of(std::uint64_t entry) {
    return static_cast<int>(entry & 0xFFFF);
}
inline std::uint64_t key_of(std::uint64_t entry) {
    return entry >> node_bits;
}

inline void sift_down(int k) {
    const std::uint64_t v = heap[k];
    const std::uint64_t v_key = key_of(v);
    int j = k << 1;
    while (j <= heap_length) {
        std::uint64_t child = heap[j];
        if (j < heap_length && key_of(heap[j + 1]) <= key_of(child)) child = heap[++j];
        if (v_key <= key_of(child)) break;
        heap[k] = child;
        k = j;
        j <<= 1;
    }
    heap[k] = v;
}

}  // namespace

void heap_sift_down(const CodeSlot* tree, int k) {
    (void)tree;  // the entries carry their keys
    sift_down(k);
}

void build_huffman_tree(TreeInfo& info) {
    CodeSlot* tree = info.slots;
    const CodeSlot* fixed = info.fixed_slots;
    BlockTally& t = block_tally;
    int max_code = -1;

    heap_length = 0;
    heap_top = heap_slots;
    for (int n = 0; n < info.code_count; ++n) {
        if (tree[n].freq != 0) {
            depth[n] = 0;
            heap[++heap_length] = heap_entry(tree, n);
            max_code = n;
        } else {
            tree[n].len = 0;
        }
    }
    // At least two codes, so that every used code gets a non-zero length; a block
    // without matches thus still sends two distance codes, which all decoders accept.
    while (heap_length < 2) {
        const int forced = max_code < 2 ? ++max_code : 0;
        tree[forced].freq = 1;
        depth[forced] = 0;
        heap[++heap_length] = heap_entry(tree, forced);
        --t.dynamic_bits;
        if (fixed != nullptr) t.fixed_bits -= fixed[forced].len;
    }
    info.max_code = max_code;

    for (int n = heap_length / 2; n >= 1; --n) sift_down(n);

    int node = info.code_count;  // inner nodes are numbered from here on
    do {
        const int n = node_of(heap[1]);
        heap[1] = heap[heap_length--];
        sift_down(1);
        const int m = node_of(heap[1]);
        heap[--heap_top] = n;
        heap[--heap_top] = m;
        tree[node].freq = static_cast<std::uint16_t>(tree[n].freq + tree[m].freq);
        depth[node] = static_cast<std::uint8_t>(std::max(depth[n], depth[m]) + 1);
        tree[n].dad = tree[m].dad = static_cast<std::uint16_t>(node);
        heap[1] = heap_entry(tree, node++);
        sift_down(1);
    } while (heap_length >= 2);
    heap[--heap_top] = static_cast<std::uint64_t>(node_of(heap[1]));

    assign_code_lengths(info);
    assign_codes(tree, max_code);
}

void assign_code_lengths(TreeInfo& info) {
    CodeSlot* tree = info.slots;
    const CodeSlot* fixed = info.fixed_slots;
    const int max_length = info.max_length;
    const int max_code = info.max_code;
    BlockTally& t = block_tally;
    int overflow = 0;

    std::fill(std::begin(length_count), std::end(length_count), 0);
    // A parent's slot holds its length by the time its children are reached, because
    // the sorted area lists parents first.
    tree[node_of(heap[heap_top])].len = 0;
    for (int h = heap_top + 1; h < heap_slots; ++h) {
        const int n = node_of(heap[h]);
        int bits = tree[tree[n].dad].len + 1;
        if (bits > max_length) {
            bits = max_length;
            ++overflow;
        }
        tree[n].len = static_cast<std::uint16_t>(bits);
        if (n > max_code) continue;  // an inner node
        ++length_count[bits];
        const unsigned extra = n >= info.extra_base ? info.extra_bits[n - info.extra_base] : 0;
        const unsigned f = tree[n].freq;
        t.dynamic_bits += f * (bits + extra);
        if (fixed != nullptr) t.fixed_bits += f * (fixed[n].len + extra);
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
            const int m = node_of(heap[--h]);
            if (m > max_code) continue;
            if (tree[m].len != bits) {
                t.dynamic_bits += static_cast<std::uint32_t>((bits - tree[m].len) * tree[m].freq);
                tree[m].len = static_cast<std::uint16_t>(bits);
            }
            --n;
        }
    }
}

void assign_codes(CodeSlot* tree, int max_code) {
    std::uint16_t next[max_code_bits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= max_code_bits; ++bits) {
        code = (code + length_count[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(code);
    }
    for (int n = 0; n <= max_code; ++n) {
        const unsigned len = tree[n].len;
        if (len == 0) continue;
        tree[n].code = static_cast<std::uint16_t>(reverse_bits(next[len]++, len));
    }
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
    int next = tree[0].len;
    int count = 0;
    int run_limit = next == 0 ? 138 : 7;
    int run_minimum = next == 0 ? 3 : 4;
    for (int n = 0; n <= max_code; ++n) {
        const int current = next;
        next = tree[n + 1].len;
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

inline void send_code(const CodeSlot* tree, int symbol) {
    put_bits(tree[symbol].code, tree[symbol].len);
}

}  // namespace

void count_length_runs(CodeSlot* tree, int max_code) {
    // A length no code can have ends the last run (the slot exists in both trees).
    tree[max_code + 1].len = 0xFFFF;
    walk_length_runs(tree, max_code, [](int symbol, int, int) { ++length_code_tree[symbol].freq; });
}

void emit_length_runs(const CodeSlot* tree, int max_code) {
    walk_length_runs(tree, max_code, [](int symbol, int extra_value, int extra_bits) {
        send_code(length_code_tree, symbol);
        if (extra_bits != 0) put_bits(static_cast<std::uint32_t>(extra_value), extra_bits);
    });
}

int build_length_code_tree() {
    count_length_runs(literal_tree, literal_info.max_code);
    count_length_runs(distance_tree, distance_info.max_code);
    build_huffman_tree(length_code_info);
    // Trailing code-length codes of length 0 are not sent, but at least four are.
    int last_index = length_code_code_count - 1;
    for (; last_index >= 3; --last_index) {
        if (length_code_tree[length_code_order[last_index]].len != 0) break;
    }
    block_tally.dynamic_bits += 3 * (last_index + 1) + 5 + 5 + 4;
    return last_index;
}

void emit_tree_header(int lcodes, int dcodes, int blcodes) {
    put_bits(static_cast<std::uint32_t>(lcodes - 257), 5);
    put_bits(static_cast<std::uint32_t>(dcodes - 1), 5);
    put_bits(static_cast<std::uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank) {
        put_bits(length_code_tree[length_code_order[rank]].len, 3);
    }
    emit_length_runs(literal_tree, lcodes - 1);
    emit_length_runs(distance_tree, dcodes - 1);
}

void emit_block_symbols(const CodeSlot* literal_codes, const CodeSlot* distance_codes) {
    const BlockTally& t = block_tally;
    // The writer lives in a local for the whole block so its fields stay in registers;
    // one symbol adds at most 48 bits, then the whole bytes are flushed.
    BitWriter w = bit_writer;
    flush_whole_bytes(w);  // put_bits may have left up to 47 bits pending
    unsigned flags = 0;
    unsigned match_index = 0;
    for (unsigned i = 0; i < t.symbol_count; ++i) {
        if ((i & 7) == 0) flags = t.flag_buffer[i >> 3];
        const unsigned lc = t.symbol_buffer[i];
        if ((flags & 1) == 0) {
            const CodeSlot literal = literal_codes[lc];
            w.bit_buffer |= static_cast<std::uint64_t>(literal.code) << w.bit_count;
            w.bit_count += literal.len;
        } else {
            const unsigned code = code_maps.length_code_map[lc];
            const CodeSlot length = literal_codes[end_of_block + 1 + code];
            w.bit_buffer |= static_cast<std::uint64_t>(length.code) << w.bit_count;
            w.bit_count += length.len;
            const unsigned length_extra = length_extra_bits[code];
            w.bit_buffer |= static_cast<std::uint64_t>(lc - code_maps.length_base[code])
                            << w.bit_count;
            w.bit_count += length_extra;

            const unsigned distance = t.distance_buffer[match_index++];
            const unsigned dcode = distance_code(distance);
            const CodeSlot dslot = distance_codes[dcode];
            w.bit_buffer |= static_cast<std::uint64_t>(dslot.code) << w.bit_count;
            w.bit_count += dslot.len;
            w.bit_buffer |= static_cast<std::uint64_t>(distance - code_maps.distance_base[dcode])
                            << w.bit_count;
            w.bit_count += distance_extra_bits[dcode];
        }
        flags >>= 1;
        flush_whole_bytes(w);
    }
    bit_writer = w;
    send_code(literal_codes, end_of_block);
}

// ---- ending a block ----

namespace {

// Carries whole bytes of compressed_bits into compressed_bytes.
inline void add_compressed_bits(std::uint32_t bits) {
    BlockTally& t = block_tally;
    const std::uint64_t total = static_cast<std::uint64_t>(t.compressed_bits) + bits;
    t.compressed_bytes += total >> 3;
    t.compressed_bits = static_cast<std::uint32_t>(total & 7);
}

}  // namespace

std::uint64_t end_block(const std::uint8_t* data, std::uint32_t stored_len, bool last) {
    BlockTally& t = block_tally;
    // The last, partial group of flags; not counted, only read by emit_block_symbols.
    t.flag_buffer[t.flag_count] = t.flag_byte;

    if (*t.attributes_target == 0xFFFF) classify_text();

    build_huffman_tree(literal_info);
    build_huffman_tree(distance_info);
    const int last_index = build_length_code_tree();

    // Whole bytes of each encoding, the 3 bits of the block header included.
    const std::uint32_t fixed_bytes = (t.fixed_bits + 3 + 7) / 8;
    std::uint32_t best_bytes = (t.dynamic_bits + 3 + 7) / 8;
    if (fixed_bytes <= best_bytes) best_bytes = fixed_bytes;

    const bool nothing_written = t.compressed_bytes == 0 && t.compressed_bits == 0;
    if (stored_len <= best_bytes && last && t.method_target != nullptr && nothing_written &&
        output_is_seekable()) {
        // The whole input in one block that does not compress: the entry becomes a
        // stored one, its data the raw input without deflate framing.
        if (data == nullptr) driver::fail_logic("block vanished");
        copy_stored_block(data, stored_len, false);
        t.compressed_bytes = stored_len;
        *t.method_target = 0;
    } else if (stored_len + 4 <= best_bytes && data != nullptr) {
        // The block's input is still in the window, and no more than 65535 bytes of it:
        // a block starts and ends inside the window, which slides before a block could
        // span all of it.
        put_bits(last ? 1 : 0, 3);
        t.compressed_bytes += stored_len + 4 + (t.compressed_bits + 3 + 7) / 8;
        t.compressed_bits = 0;
        copy_stored_block(data, stored_len, true);
    } else if (fixed_bytes == best_bytes) {
        put_bits(2 + (last ? 1 : 0), 3);
        emit_block_symbols(fixed_trees.literal, fixed_trees.distance);
        add_compressed_bits(3 + t.fixed_bits);
    } else {
        put_bits(4 + (last ? 1 : 0), 3);
        emit_tree_header(literal_info.max_code + 1, distance_info.max_code + 1, last_index + 1);
        emit_block_symbols(literal_tree, distance_tree);
        add_compressed_bits(3 + t.dynamic_bits);
    }
    reset_block_counts();

    if (last) {
        align_to_byte();
        add_compressed_bits(7);
    }
    return t.compressed_bytes + t.compressed_bits / 8;
}

}  // namespace tavro::compress
