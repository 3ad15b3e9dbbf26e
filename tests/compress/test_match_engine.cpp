#include "compress/match_engine.h"

#include <gtest/gtest.h>

#include <set>

#include "compress/deflate_support.h"

namespace tavro::compress {
namespace {

using deflate_test::Bytes;
using deflate_test::decode_blocks;
using deflate_test::deflate_bytes;
using deflate_test::inflate_raw;
using deflate_test::Symbol;

std::vector<Symbol> symbols_of(const Bytes& stream) {
    std::vector<Symbol> all;
    for (const auto& block : decode_blocks(stream)) {
        all.insert(all.end(), block.symbols.begin(), block.symbols.end());
    }
    return all;
}

const Symbol* symbol_at(const std::vector<Symbol>& symbols, std::uint32_t position) {
    for (const auto& s : symbols) {
        if (s.position == position) return &s;
    }
    return nullptr;
}

TEST(MatchEngine, MatchingBytesFindsTheFirstDifference) {
    const Bytes a = deflate_test::random_bytes(300, 1);
    for (unsigned limit : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 256u}) {
        for (unsigned differ = 0; differ <= 260; ++differ) {
            Bytes b = a;
            if (differ < b.size()) b[differ] ^= 0x40;
            EXPECT_EQ(matching_bytes(a.data(), b.data(), limit), std::min(differ, limit))
                << limit << " " << differ;
        }
    }
}

// Filler whose 3-byte strings never repeat and that uses none of the marker bytes,
// so that a planted string is the only possible match.
Bytes unique_filler(std::size_t n) {
    Bytes out;
    std::set<std::uint32_t> seen;
    std::mt19937 rng(5);
    while (out.size() < n) {
        const auto byte = static_cast<std::uint8_t>(0x80 + rng() % 0x80);
        if (out.size() >= 2) {
            const std::uint32_t key = out[out.size() - 2] << 16 | out.back() << 8 | byte;
            if (!seen.insert(key).second) continue;
        }
        out.push_back(byte);
    }
    return out;
}

// "abc" at 1 (position 0 could not be matched), filler between unique bytes, "abc"
// again at the distance, and a last unique byte: the planted "abc" is the only match
// candidate.
Bytes planted(std::size_t distance) {
    Bytes input = {'S', 'a', 'b', 'c', 'P'};
    const Bytes filler = unique_filler(distance - 5);
    input.insert(input.end(), filler.begin(), filler.end());
    input.insert(input.end(), {'Q', 'a', 'b', 'c', 'R'});
    return input;
}

TEST(MatchEngine, ThreeByteMatchesReachFourKilobytesBack) {
    struct Case {
        std::size_t distance;
        bool matched;
    };
    for (const Case& c : {Case{4096, true}, Case{4097, false}, Case{3000, true}}) {
        const Bytes input = planted(c.distance);
        const auto r = deflate_bytes(input);
        ASSERT_EQ(inflate_raw(r.stream), input);
        const auto symbols = symbols_of(r.stream);
        const Symbol* s = symbol_at(symbols, static_cast<std::uint32_t>(c.distance + 1));
        ASSERT_NE(s, nullptr) << c.distance;
        if (c.matched) {
            EXPECT_EQ(s->length, 3) << c.distance;
            EXPECT_EQ(s->value, c.distance) << c.distance;
        } else {
            EXPECT_EQ(s->length, 0) << c.distance;
        }
    }
}

TEST(MatchEngine, PositionZeroIsNeverAMatchSource) {
    // "abc" at 0, 6 and 12: the second occurrence finds no candidate, the third
    // matches the second.
    const Bytes input = {'a', 'b', 'c', 'X', 'Y', 'Z', 'a', 'b', 'c', 'P', 'Q', 'R', 'a', 'b', 'c'};
    const auto symbols = symbols_of(deflate_bytes(input).stream);
    ASSERT_EQ(symbols.size(), 13u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(symbols[i].length, 0) << i;
    EXPECT_EQ(symbols[12].length, 3);
    EXPECT_EQ(symbols[12].value, 6);
}

TEST(MatchEngine, ARunOfOneByteGivesLongestMatchesAtDistanceOne) {
    const Bytes input(100000, 'x');
    const auto r = deflate_bytes(input);
    ASSERT_EQ(inflate_raw(r.stream), input);
    const auto symbols = symbols_of(r.stream);
    // Two literals (position 0 cannot be matched), then matches of 258 at distance 1,
    // the last one taking what is left.
    ASSERT_GT(symbols.size(), 3u);
    EXPECT_EQ(symbols[0].length, 0);
    EXPECT_EQ(symbols[1].length, 0);
    for (std::size_t i = 2; i + 1 < symbols.size(); ++i) {
        EXPECT_EQ(symbols[i].length, 258) << i;
        EXPECT_EQ(symbols[i].value, 1) << i;
    }
    EXPECT_EQ(symbols.back().position + std::max<int>(symbols.back().length, 1), input.size());
}

TEST(MatchEngine, MatchesReachAtMost32506BytesBackAcrossSlides) {
    // Random blocks repeated at distances around the limit, well past the window size.
    Bytes input;
    for (std::size_t distance : {32506u, 32507u, 40000u, 1000u, 32506u}) {
        const Bytes part =
            deflate_test::random_bytes(distance, static_cast<std::uint32_t>(input.size()));
        input.insert(input.end(), part.begin(), part.end());
        input.insert(input.end(), part.begin(), part.end());
    }
    const auto r = deflate_bytes(input);
    ASSERT_EQ(inflate_raw(r.stream), input);
    int at_limit = 0;
    for (const auto& s : symbols_of(r.stream)) {
        if (s.length == 0) continue;
        EXPECT_LE(s.value, max_distance);
        EXPECT_LE(s.position + s.length, input.size());
        at_limit += s.value == max_distance;
    }
    EXPECT_GT(at_limit, 10);
    // The copies at 32506 and 1000 bytes went out as matches, the others could not.
    EXPECT_LT(r.stream.size(), input.size() - 60000);
    EXPECT_GT(r.stream.size(), input.size() - 70000);
}

// The same input gives the same stream however the input is split.
TEST(MatchEngine, OutputDoesNotDependOnHowTheInputArrives) {
    const Bytes input = deflate_test::mixed_bytes(300000, 9);
    const Bytes whole = deflate_bytes(input).stream;
    for (const std::vector<std::size_t>& chunks :
         {std::vector<std::size_t>{1, 7, 300}, {4096}, {65535, 1}, {262, 261}}) {
        EXPECT_EQ(deflate_bytes(input, deflate_test::Output::Pipe, chunks).stream, whole)
            << chunks.size();
    }
}

TEST(MatchEngine, AllLevelsRoundTripAndSetTheirFlags) {
    const Bytes input = deflate_test::mixed_bytes(200000, 4);
    for (int level = 1; level <= 9; ++level) {
        const auto run = deflate_test::run_match_engine(input, level);
        EXPECT_EQ(inflate_raw(run.stream), input) << level;
        EXPECT_EQ(run.flags, level <= 2 ? 4 : level >= 8 ? 2 : 0) << level;
    }
}

TEST(MatchEngine, LevelsOutsideOneToNineAreRejected) {
    const Bytes input = deflate_test::text_bytes(1000, 1);
    for (int level : {0, 10}) {
        deflate_test::MemoryInput in{&input, {}};
        deflate_test::MemoryOutput out;
        Deflater deflater;
        const DeflateResult r = deflater.deflate(in.source(), out.sink(), {level, false});
        EXPECT_EQ(r.error, DeflateError::BadLevel) << level;
        EXPECT_EQ(in.calls, 0u) << level;
        EXPECT_TRUE(out.bytes.empty()) << level;
    }
}

}  // namespace
}  // namespace tavro::compress
