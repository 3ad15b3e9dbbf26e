#include "compress/bit_writer.h"

#include <gtest/gtest.h>

#include "compress/deflate_support.h"

namespace tavro::compress {
namespace {

using deflate_test::Bytes;

// Runs body against a fresh writer into memory and returns the bytes that reached it.
template <typename Body>
Bytes written_by(Body body) {
    std::uint8_t buffer[1024];
    deflate_test::MemoryOutput out;
    BitWriter w;
    bit_writer_start(w, out.sink(), buffer, sizeof buffer);
    body(w);
    return out.bytes;
}

// The stream as a plain bit-at-a-time packer writes it, for comparison.
Bytes reference_pack(const std::vector<std::pair<unsigned, unsigned>>& fields) {
    Bytes out;
    unsigned bit = 0;
    for (auto [value, length] : fields) {
        for (unsigned i = 0; i < length; ++i, ++bit) {
            if ((bit & 7) == 0) out.push_back(0);
            out.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (bit & 7));
        }
    }
    return out;
}

TEST(BitWriter, PutBitsPacksLeastSignificantBitFirst) {
    // Sequences whose lengths add up to exactly 16, 32, 48 and 64 bits around the
    // register's flush points, and a long random one that crosses buffer drains.
    std::vector<std::vector<std::pair<unsigned, unsigned>>> cases = {
        {{0x5, 3}},
        {{0xABCD, 16}},
        {{0xABCD, 16}, {0x1, 1}},
        {{0x7F, 7}, {0x1FF, 9}, {0x3, 2}},
        {{0xFFFF, 16}, {0x0, 16}, {0xFFFF, 16}},
        {{0x1234, 15}, {0x1, 1}, {0x5555, 16}, {0x2AAA, 14}, {0x3, 2}, {0x7FFF, 15}, {0x1, 1}},
    };
    std::mt19937 rng(11);
    std::vector<std::pair<unsigned, unsigned>> long_case;
    for (int i = 0; i < 5000; ++i) {
        const unsigned length = 1 + rng() % 16;
        long_case.push_back({rng() & ((1u << length) - 1), length});
    }
    cases.push_back(long_case);
    for (const auto& fields : cases) {
        const Bytes out = written_by([&](BitWriter& w) {
            for (auto [value, length] : fields) put_bits(w, value, length);
            align_to_byte(w);
        });
        EXPECT_EQ(out, reference_pack(fields)) << fields.size() << " fields";
    }
}

TEST(BitWriter, AlignToByteWritesThePartialBytesAndDrains) {
    // pending bits -> bytes written by align_to_byte
    for (unsigned pending = 0; pending <= 16; ++pending) {
        unsigned left_in_buffer = 1;
        const Bytes out = written_by([&](BitWriter& w) {
            if (pending > 0) put_bits(w, (1u << pending) - 1, pending);
            align_to_byte(w);
            align_to_byte(w);  // nothing pending: writes nothing more
            left_in_buffer = w.out_count;
        });
        EXPECT_EQ(out.size(), (pending + 7) / 8) << pending;
        EXPECT_EQ(left_in_buffer, 0u);
    }
}

TEST(BitWriter, StoredBlockHeaders) {
    struct Case {
        std::size_t length;
        Bytes header;
    };
    const Bytes data = deflate_test::random_bytes(1000, 5);
    for (const Case& c :
         {Case{0, {0x00, 0x00, 0xFF, 0xFF}}, Case{1000, {0xE8, 0x03, 0x17, 0xFC}}}) {
        const Bytes out = written_by([&](BitWriter& w) {
            put_bits(w, 0x5, 3);  // pending bits are completed to a byte first
            copy_stored_block(w, data.data(), c.length, true);
        });
        Bytes expected = {0x05};
        expected.insert(expected.end(), c.header.begin(), c.header.end());
        expected.insert(expected.end(), data.begin(), data.begin() + static_cast<long>(c.length));
        EXPECT_EQ(out, expected) << c.length;
    }
    // Without a header only the raw bytes follow.
    EXPECT_EQ(written_by([&](BitWriter& w) { copy_stored_block(w, data.data(), 10, false); }),
              Bytes(data.begin(), data.begin() + 10));
}

TEST(BitWriter, ReverseBits) {
    EXPECT_EQ(reverse_bits(0x1, 1), 0x1u);
    EXPECT_EQ(reverse_bits(0x1, 5), 0x10u);
    EXPECT_EQ(reverse_bits(0x6, 3), 0x3u);
    EXPECT_EQ(reverse_bits(0x7FFE, 15), 0x3FFFu);
    EXPECT_EQ(reverse_bits(0x1234, 15), 0x1624u);
}

TEST(BitWriter, AWriteErrorIsKeptAndNothingMoreGoesToTheSink) {
    // A sink that takes the first write and refuses the second.
    struct Refusing {
        int calls = 0;
        static bool write(void* context, const std::uint8_t*, std::size_t) {
            return ++static_cast<Refusing*>(context)->calls == 1;
        }
    } sink;
    std::uint8_t buffer[min_out_capacity];
    BitWriter w;
    bit_writer_start(w, {Refusing::write, &sink}, buffer, sizeof buffer);
    const Bytes data(100, 0xAB);
    copy_stored_block(w, data.data(), data.size(), true);  // header, then data: refused
    EXPECT_TRUE(w.failed);
    for (int i = 0; i < 100; ++i) put_bits(w, 0xFFFF, 16);
    align_to_byte(w);
    EXPECT_EQ(sink.calls, 2);
    // A new start forgets the failure.
    bit_writer_start(w, {Refusing::write, &sink}, buffer, sizeof buffer);
    EXPECT_FALSE(w.failed);
}

}  // namespace
}  // namespace tavro::compress
