#include "compress/crc32.h"

#include "compress/crc32_paths.h"

#include <gtest/gtest.h>

#include "compress/deflate_support.h"

namespace tavro::compress {
namespace {

TEST(Crc32, TableEntries) {
    static_assert(crc32_table()[1] == 0x77073096u);
    static_assert(crc32_table()[128] == 0xEDB88320u);
    static_assert(crc32_table()[255] == 0x2D02EF8Du);
    const z_crc_t* zlib_table = get_crc_table();
    for (int n = 0; n < 256; ++n) EXPECT_EQ(crc32_table()[n], zlib_table[n]) << n;
}

TEST(Crc32, KnownValuesAndTrivialCalls) {
    const std::string check = "123456789";
    const auto* digits = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(crc32_update(0, digits, check.size()), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0x12345678u, digits, 0), 0x12345678u);
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 10), 0u);
    EXPECT_EQ(crc32_update(0, digits, 0), 0u);
}

// Every length 0..64 at every alignment 0..7 agrees with zlib, and any split of a
// buffer into chunks gives the value of one call.
TEST(Crc32, AnyLengthAlignmentAndChunkingMatchesOneCall) {
    const deflate_test::Bytes data = deflate_test::random_bytes(5000, 7);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length <= 64; ++length) {
            const std::uint8_t* p = data.data() + offset;
            EXPECT_EQ(crc32_update(0, p, length), crc32(0, p, static_cast<uInt>(length)))
                << offset << " " << length;
        }
    }
    const std::uint32_t whole = crc32_update(0, data.data(), data.size());
    EXPECT_EQ(whole, deflate_test::zlib_crc(data));
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        std::uint32_t crc = 0;
        for (std::size_t done = 0; done < data.size();) {
            const std::size_t n = std::min<std::size_t>(rng() % 40, data.size() - done);
            crc = crc32_update(crc, data.data() + done, n);
            done += n;
        }
        EXPECT_EQ(crc, whole);
    }
}

// The carry-less-multiply path against the table path: every length from where it
// starts to 300 bytes (all lane counts and tails) at every start within 16 bytes,
// longer inputs around the 64-byte steps, and registers other than the preset.
TEST(Crc32, ClmulFoldMatchesTableFold) {
    if (!crc32_clmul_supported()) GTEST_SKIP() << "no carry-less multiply on this CPU";
    const deflate_test::Bytes data = deflate_test::random_bytes(70000, 11);
    const std::uint32_t registers[] = {0xFFFFFFFFu, 0, 0x9E3779B9u};
    for (const std::uint32_t reg : registers) {
        for (std::size_t offset = 0; offset < 16; ++offset) {
            const std::uint8_t* p = data.data() + offset;
            for (std::size_t length = clmul_min_bytes; length <= 300; ++length) {
                ASSERT_EQ(crc32_clmul_fold(reg, p, length), crc32_table_fold(reg, p, length))
                    << reg << " " << offset << " " << length;
            }
            for (const std::size_t length : {4095, 4096, 4111, 65536, 69999 - 15}) {
                ASSERT_EQ(crc32_clmul_fold(reg, p, length), crc32_table_fold(reg, p, length))
                    << reg << " " << offset << " " << length;
            }
        }
    }
}

// What callers see, whichever path this CPU takes: every length 0..300 at every
// start within 16 bytes agrees with zlib.
TEST(Crc32, UpdateMatchesZlibUpTo300Bytes) {
    const deflate_test::Bytes data = deflate_test::random_bytes(400, 13);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length = 0; length <= 300; ++length) {
            const std::uint8_t* p = data.data() + offset;
            ASSERT_EQ(crc32_update(0, p, length), crc32(0, p, static_cast<uInt>(length)))
                << offset << " " << length;
            ASSERT_EQ(crc32_update(0x5A5A5A5Au, p, length),
                      crc32(0x5A5A5A5Au, p, static_cast<uInt>(length)))
                << offset << " " << length;
        }
    }
}

// Joined CRCs equal the CRC of the whole, for every split of inputs of several lengths,
// empty pieces included.
TEST(Crc32, CombineJoinsTheCrcsOfTwoPieces) {
    std::vector<std::uint8_t> data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t length : {0u, 1u, 7u, 64u, 1000u, 5000u}) {
        const std::uint32_t whole = crc32_update(0, data.data(), length);
        for (std::size_t split = 0; split <= length; split += 1 + length / 13) {
            const std::uint32_t first = crc32_update(0, data.data(), split);
            const std::uint32_t second = crc32_update(0, data.data() + split, length - split);
            EXPECT_EQ(crc32_combine(first, second, length - split), whole)
                << length << " bytes split at " << split;
        }
    }
}

}  // namespace
}  // namespace tavro::compress
