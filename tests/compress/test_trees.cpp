#include "compress/trees.h"

#include <gtest/gtest.h>

#include <functional>

#include "compress/bit_writer.h"
#include "compress/deflate_support.h"

namespace tavro::compress {
namespace {

using deflate_test::Bytes;
using deflate_test::decode_blocks;
using deflate_test::deflate_bytes;
using deflate_test::Output;

// The block stage of a fresh work area.
class Trees : public testing::Test {
protected:
    deflate_test::StatePtr state = deflate_test::new_state();
    BlockStage& b = state->blocks;
    BitWriter& writer = state->writer;

    // Records literals straight into the block stage and ends the block into memory;
    // the return is the stream.
    Bytes end_literal_block(const Bytes& literals, std::uint16_t* attributes = nullptr) {
        deflate_test::MemoryOutput out;
        bit_writer_start(writer, out.sink(), state->out_buffer, out_buffer_bytes);
        huffman_start(b, false);
        std::uint32_t n = 0;
        for (std::uint8_t byte : literals) record_symbol(b, 0, byte, ++n);
        end_block(b, writer, nullptr, n, true);
        if (attributes != nullptr) *attributes = b.tally.text_class;
        return out.bytes;
    }

    // The byte counts of the fixed and dynamic encodings of a block of these literals.
    std::pair<std::uint32_t, std::uint32_t> estimates(const Bytes& literals) {
        reset_block_counts(b);
        for (std::uint8_t byte : literals) ++b.literal_tree[byte].freq();
        build_huffman_tree(b, b.literal_info);
        build_huffman_tree(b, b.distance_info);
        build_length_code_tree(b);
        const auto result =
            std::make_pair((b.tally.fixed_bits + 10) / 8, (b.tally.dynamic_bits + 10) / 8);
        reset_block_counts(b);
        return result;
    }
};

// Sum over the used codes of 2^-length, scaled to 2^15: a complete prefix code gives
// exactly 2^15.
unsigned kraft_sum(const CodeSlot* tree, int count) {
    unsigned sum = 0;
    for (int n = 0; n < count; ++n) {
        if (tree[n].len() != 0) sum += 1u << (15 - tree[n].len());
    }
    return sum;
}

// Frequencies 1, 1, 2, 3, 5, ... make a tree as deep as the number of codes; the
// lengths must still stay within the limit and form a complete code.
TEST_F(Trees, FibonacciFrequenciesStayWithinTheLengthLimits) {
    struct Case {
        TreeInfo* info;
        int codes_used;
        int limit;
    };
    // 22 codes: the deepest tree whose frequencies still fit 16 bits.
    for (const Case& c : {Case{&b.literal_info, 22, 15}, Case{&b.distance_info, 22, 15},
                          Case{&b.length_code_info, 19, 7}}) {
        reset_block_counts(b);
        CodeSlot* tree = c.info->slots;
        for (int n = 0; n < c.info->code_count; ++n) tree[n].freq() = 0;
        unsigned f0 = 1, f1 = 1;
        for (int n = 0; n < c.codes_used; ++n) {
            tree[n].freq() = static_cast<std::uint16_t>(f0);
            const unsigned next = f0 + f1;
            f0 = f1;
            f1 = next;
        }
        std::uint32_t frequencies[heap_slots] = {};
        for (int n = 0; n < c.info->code_count; ++n) frequencies[n] = tree[n].freq();
        b.tally.dynamic_bits = 0;
        build_huffman_tree(b, *c.info);

        EXPECT_EQ(c.info->max_code, c.codes_used - 1);
        int longest = 0;
        std::uint32_t bits = 0;
        for (int n = 0; n <= c.info->max_code; ++n) {
            longest = std::max<int>(longest, tree[n].len());
            const int extra =
                n >= c.info->extra_base ? c.info->extra_bits[n - c.info->extra_base] : 0;
            bits += frequencies[n] * (tree[n].len() + extra);
        }
        EXPECT_EQ(longest, c.limit);
        EXPECT_EQ(kraft_sum(tree, c.info->max_code + 1), 1u << 15);
        // The estimate follows the fixed-up lengths.
        EXPECT_EQ(b.tally.dynamic_bits, bits);
    }
}

TEST_F(Trees, FewerThanTwoCodesGetCodesForcedIn) {
    // No distance at all: codes 0 and 1 of length 1. Only the end-of-block code: code
    // 0 joins it.
    reset_block_counts(b);
    b.tally.dynamic_bits = 0;
    build_huffman_tree(b, b.distance_info);
    EXPECT_EQ(b.distance_info.max_code, 1);
    EXPECT_EQ(b.distance_tree[0].len(), 1);
    EXPECT_EQ(b.distance_tree[1].len(), 1);

    reset_block_counts(b);
    build_huffman_tree(b, b.literal_info);
    EXPECT_EQ(b.literal_info.max_code, end_of_block);
    EXPECT_EQ(b.literal_tree[0].len(), 1);
    EXPECT_EQ(b.literal_tree[end_of_block].len(), 1);
}

TEST_F(Trees, EmptyInputToAPipeIsOneFixedBlock) {
    const auto r = deflate_bytes({}, Output::Pipe);
    EXPECT_EQ(r.stream, (Bytes{0x03, 0x00}));
    EXPECT_EQ(r.returned, 2u);
    EXPECT_EQ(r.method, 8);
}

TEST_F(Trees, BlockWithoutMatchesSendsTwoDistanceCodes) {
    // A de Bruijn sequence over 16 byte values: every 3-byte string occurs once, so
    // there are no matches, and the skewed alphabet makes dynamic codes pay.
    Bytes input;
    std::vector<int> a(16 * 3, 0);
    std::function<void(int, int)> db = [&](int t, int p) {
        if (t > 3) {
            if (3 % p == 0) {
                for (int j = 1; j <= p; ++j) input.push_back(static_cast<std::uint8_t>('A' + a[j]));
            }
            return;
        }
        a[t] = a[t - p];
        db(t + 1, p);
        for (int j = a[t - p] + 1; j < 16; ++j) {
            a[t] = j;
            db(t + 1, t);
        }
    };
    db(1, 1);
    const auto r = deflate_bytes(input, Output::Pipe);
    const auto blocks = decode_blocks(r.stream);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].type, 2);
    EXPECT_EQ(blocks[0].hdist, 2);
    EXPECT_EQ(blocks[0].distance_lengths, (std::vector<int>{1, 1}));
    for (const auto& s : blocks[0].symbols) EXPECT_EQ(s.length, 0);
    EXPECT_EQ(deflate_test::inflate_raw(r.stream), input);
}

TEST_F(Trees, FixedCodesWinATie) {
    // Search literal blocks of a slowly flattening distribution for a tie and for each
    // strict order; the block type must follow the estimates.
    std::mt19937 rng(17);
    bool seen[3] = {};  // tie, fixed shorter, dynamic shorter
    for (int trial = 0; trial < 4000 && !(seen[0] && seen[1] && seen[2]); ++trial) {
        Bytes literals;
        const int size = 20 + static_cast<int>(rng() % 300);
        const int alphabet = 2 + static_cast<int>(rng() % 60);
        for (int i = 0; i < size; ++i)
            literals.push_back(static_cast<std::uint8_t>('!' + rng() % alphabet));
        const auto [fixed, dynamic] = estimates(literals);
        const int kind = fixed == dynamic ? 0 : fixed < dynamic ? 1 : 2;
        if (seen[kind]) continue;
        seen[kind] = true;
        const auto blocks = decode_blocks(end_literal_block(literals));
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].type, kind == 2 ? 2 : 1) << "fixed " << fixed << " dynamic " << dynamic;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

TEST_F(Trees, TextClassification) {
    struct Case {
        int plain;  // literals 7..127
        int other;  // literals 0..6 and 128..255
        std::uint16_t expected;
    };
    for (const Case& c : {Case{100, 0, 1}, Case{100, 25, 1}, Case{100, 26, 0}, Case{3, 0, 1},
                          Case{0, 0, 1}, Case{0, 1, 0}, Case{7, 1, 1}, Case{7, 2, 0}}) {
        Bytes literals;
        for (int i = 0; i < c.plain; ++i)
            literals.push_back(static_cast<std::uint8_t>(i % 2 ? 7 : 127));
        for (int i = 0; i < c.other; ++i)
            literals.push_back(static_cast<std::uint8_t>(i % 2 ? 6 : 128));
        std::uint16_t attributes = 0xFFFF;
        end_literal_block(literals, &attributes);
        EXPECT_EQ(attributes, c.expected) << c.plain << " " << c.other;
    }
    // Only the first block classifies: text followed by binary stays text. Random
    // letters, so that the first block ends inside the text.
    Bytes input = deflate_test::random_bytes(200000, 1);
    for (auto& b : input) b = static_cast<std::uint8_t>('a' + b % 26);
    const Bytes binary = deflate_test::random_bytes(200000, 1);
    input.insert(input.end(), binary.begin(), binary.end());
    EXPECT_EQ(deflate_bytes(input).attributes, 1);
    EXPECT_EQ(deflate_bytes(binary).attributes, 0);
}

TEST_F(Trees, StoreFallbackOnlyForOneFinalBlockOnARepositionableOutput) {
    const Bytes small = deflate_test::random_bytes(1000, 2);
    const Bytes large = deflate_test::random_bytes(100000, 3);
    struct Case {
        const char* name;
        const Bytes* input;
        Output output;
        std::uint16_t method;
    };
    const Bytes empty;
    for (const Case& c : {Case{"small seekable", &small, Output::Seekable, 0},
                          Case{"small pipe", &small, Output::Pipe, 8},
                          Case{"empty seekable", &empty, Output::Seekable, 0},
                          Case{"large seekable", &large, Output::Seekable, 8}}) {
        const auto r = deflate_bytes(*c.input, c.output);
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.returned, r.stream.size()) << c.name;
        if (c.method == 0) {
            EXPECT_EQ(r.stream, *c.input) << c.name;
            continue;
        }
        // Incompressible data goes out as stored blocks, the last one final.
        const auto blocks = decode_blocks(r.stream);
        for (const auto& b : blocks) EXPECT_EQ(b.type, 0) << c.name;
        EXPECT_TRUE(blocks.back().final);
        EXPECT_EQ(deflate_test::inflate_raw(r.stream), *c.input) << c.name;
    }
    const auto piped = deflate_bytes(small, Output::Pipe);
    EXPECT_EQ(Bytes(piped.stream.begin(), piped.stream.begin() + 5),
              (Bytes{0x01, 0xE8, 0x03, 0x17, 0xFC}));
}

}  // namespace
}  // namespace tavro::compress
