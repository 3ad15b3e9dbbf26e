// The parallel deflater gives the one-thread Deflater's bytes on every input, with
// segments small enough that every joining and placing case occurs.
#include "compress/parallel_deflater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "compress/crc32.h"
#include "compress/match_engine.h"
#include "deflate_support.h"

namespace {

// The sanitizers make the codec many times slower: those builds run a sample of
// the cases.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

using namespace deflate_test;
using tavro::compress::DeflateError;
using tavro::compress::DeflateOptions;
using tavro::compress::Deflater;
using tavro::compress::ParallelDeflater;
using tavro::compress::ParallelShape;

CodecRun run_parallel(ParallelDeflater& deflater, const Bytes& input, DeflateOptions options,
                      std::vector<std::size_t> chunks = {}) {
    MemoryInput in{&input, std::move(chunks)};
    MemoryOutput out;
    CodecRun run;
    run.result = deflater.deflate(in.source(), out.sink(), options);
    run.stream = std::move(out.bytes);
    return run;
}

void expect_same(const Bytes& input, ParallelDeflater& parallel, const std::string& what,
                 DeflateOptions options = {}, std::vector<std::size_t> chunks = {}) {
    Deflater one;
    const CodecRun want = run_deflater(one, input, options);
    DeflateOptions summing = options;
    summing.sum_crc = true;
    const CodecRun got = run_parallel(parallel, input, summing, std::move(chunks));
    ASSERT_EQ(got.result.error, want.result.error) << what;
    EXPECT_EQ(got.result.compressed_bytes, want.result.compressed_bytes) << what;
    EXPECT_EQ(got.result.stored, want.result.stored) << what;
    EXPECT_EQ(got.result.text, want.result.text) << what;
    EXPECT_EQ(got.result.flag_bits, want.result.flag_bits) << what;
    EXPECT_EQ(got.result.crc, tavro::compress::crc32_update(0, input.data(), input.size())) << what;
    ASSERT_EQ(got.stream.size(), want.stream.size()) << what;
    EXPECT_TRUE(got.stream == want.stream) << what;
}

Bytes periodic_bytes(std::size_t n, std::size_t period, std::uint32_t seed) {
    const Bytes block = random_bytes(period, seed);
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = block[i % period];
    return out;
}

using Maker = Bytes (*)(std::size_t, std::uint32_t);
struct Kind {
    const char* name;
    Maker make;
};
const Kind kinds[] = {
    {"text", text_bytes},
    {"binary", binary_bytes},
    {"random", random_bytes},
    {"runs", run_bytes},
    {"skewed", skewed_bytes},
    {"far-skewed", far_skewed_bytes},
    {"mixed", mixed_bytes},
    {"zeros", [](std::size_t n, std::uint32_t) { return Bytes(n, 0); }},
    {"period-3", [](std::size_t n, std::uint32_t s) { return periodic_bytes(n, 3, s); }},
    {"period-258", [](std::size_t n, std::uint32_t s) { return periodic_bytes(n, 258, s); }},
    {"period-20000", [](std::size_t n, std::uint32_t s) { return periodic_bytes(n, 20000, s); }},
};

// Every kind of input, at lengths around the smallest the parallel path takes and
// around the window's slide points near the end, with overruns from a few bytes
// (the parses rarely meet; most segments are parsed again) to several KiB.
TEST(ParallelDeflater, GivesTheOneThreadBytesOnEveryKindOfInput) {
    const ParallelShape shapes[] = {{32768, 4096}, {32768, 16}, {65536, 1024}};
    const std::vector<std::size_t> all_lengths = {
        2 * 32768 + 4096 + 65536 - 1,  // one short of the parallel path
        2 * 32768 + 4096 + 65536 + 1,
        5 * 32768 + 32506 + 1,  // the last slides near the end
        5 * 32768 + 32506 + 261,      5 * 32768 + 32506 + 262, 7 * 32768, 300000, 1 << 20,
    };
    const std::vector<std::size_t> sampled_lengths = {2 * 32768 + 4096 + 65536 + 1,
                                                      5 * 32768 + 32506 + 261, 300000};
    const std::vector<std::size_t>& lengths = sanitized ? sampled_lengths : all_lengths;
    for (const ParallelShape& shape : shapes) {
        ParallelDeflater parallel(3, shape);
        for (const Kind& kind : kinds) {
            for (std::size_t n : lengths) {
                if (sanitized && shape.sync_bytes == 1024) continue;
                const std::string what = std::string(kind.name) + " " + std::to_string(n) +
                                         " bytes, segments " + std::to_string(shape.segment_bytes) +
                                         ", overrun " + std::to_string(shape.sync_bytes);
                expect_same(kind.make(n, static_cast<std::uint32_t>(n)), parallel, what);
            }
        }
    }
}

// The window slides at exactly 65274 bytes into it only at the end of input, and
// then loses the string 32506 bytes back that a search there would take.
TEST(ParallelDeflater, ReproducesTheSlideThatLosesARepeatAtTheEnd) {
    ParallelDeflater parallel(4, ParallelShape{32768, 2048});
    for (std::size_t k : {4u, 5u, 8u}) {
        for (std::size_t left : {1u, 100u, 261u, 262u}) {
            const std::size_t at = 32768 * k + tavro::compress::max_distance;
            Bytes input = random_bytes(at + left, static_cast<std::uint32_t>(k * 1000 + left));
            std::copy_n(input.begin() + static_cast<long>(32768 * k),
                        std::min<std::size_t>(left, 40), input.begin() + static_cast<long>(at));
            expect_same(input, parallel,
                        "slide " + std::to_string(k) + ", " + std::to_string(left) + " left");
        }
    }
}

TEST(ParallelDeflater, BytesDoNotDependOnLevelReadsOrThreads) {
    const Bytes input = mixed_bytes(sanitized ? 200000 : 700000, 77);
    for (int level = 1; level <= 9; ++level) {
        ParallelDeflater parallel(2, ParallelShape{32768, 1024});
        DeflateOptions options;
        options.level = level;
        expect_same(input, parallel, "level " + std::to_string(level), options);
    }
    for (unsigned threads : {1u, 2u, 7u}) {
        ParallelDeflater parallel(threads, ParallelShape{65536, 512});
        expect_same(input, parallel, "short reads", {}, {1, 4095, 70000, 13});
        DeflateOptions options;
        options.store_allowed = true;
        expect_same(random_bytes(500000, threads), parallel, "store allowed", options);
    }
}

// A read error ends the input like its end, with the bytes read before it; a write
// error is reported.
TEST(ParallelDeflater, ReportsReadAndWriteFailuresAsTheOneThreadDeflaterDoes) {
    const Bytes input = text_bytes(900000, 5);
    struct FailingInput {
        MemoryInput memory;
        std::size_t fail_at;
        static long read(void* context, std::uint8_t* buffer, unsigned size) {
            auto& in = *static_cast<FailingInput*>(context);
            if (in.memory.done >= in.fail_at) return -1;
            const unsigned n =
                static_cast<unsigned>(std::min<std::size_t>(size, in.fail_at - in.memory.done));
            return MemoryInput::read(&in.memory, buffer, n);
        }
    };
    auto deflate_failing = [&](auto& deflater) {
        FailingInput in{{&input, {}}, 654321};
        MemoryOutput out;
        CodecRun run;
        run.result = deflater.deflate({FailingInput::read, &in}, out.sink(), {});
        run.stream = std::move(out.bytes);
        return run;
    };
    Deflater one;
    ParallelDeflater parallel(3, ParallelShape{32768, 1024});
    const CodecRun want = deflate_failing(one);
    const CodecRun got = deflate_failing(parallel);
    EXPECT_EQ(want.result.error, DeflateError::ReadFailure);
    EXPECT_EQ(got.result.error, DeflateError::ReadFailure);
    EXPECT_TRUE(got.stream == want.stream);

    struct RefusingOutput {
        std::size_t room;
        static bool write(void* context, const std::uint8_t*, std::size_t length) {
            auto& out = *static_cast<RefusingOutput*>(context);
            if (length > out.room) return false;
            out.room -= length;
            return true;
        }
    };
    MemoryInput in{&input, {}};
    RefusingOutput refusing{100000};
    const auto result = parallel.deflate(in.source(), {RefusingOutput::write, &refusing}, {});
    EXPECT_EQ(result.error, DeflateError::WriteFailure);
}

// The workers come from the caller's starter, one thread each and none later; a
// starter that refuses threads leaves fewer workers, or none and the one-thread
// path. The bytes are the same every way.
TEST(ParallelDeflater, StartsItsWorkersThroughTheCallersStarter) {
    static std::atomic<unsigned> asked{0};
    static std::atomic<unsigned> allowed{0};
    const tavro::compress::ThreadStarter starter = [](std::function<void()> body) {
        if (asked++ >= allowed) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    };
    const Bytes input = text_bytes(sanitized ? 300000 : 900000, 4);
    for (unsigned refused_after : {3u, 1u, 0u}) {
        asked = 0;
        allowed = refused_after;
        ParallelDeflater parallel(3, ParallelShape{32768, 1024}, starter);
        EXPECT_EQ(asked, std::min(refused_after + 1, 3u)) << refused_after;
        expect_same(input, parallel, "threads allowed: " + std::to_string(refused_after));
        EXPECT_EQ(asked, std::min(refused_after + 1, 3u)) << refused_after;
        EXPECT_EQ(parallel.last_counts().segments != 0, refused_after != 0) << refused_after;
    }
}

// Long runs of one byte, with lengths of 1 KiB to 1 MiB in a fixed random order.
Bytes long_runs(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        out.insert(out.end(), 1024 + rng() % (1 << 20), static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

// Most segments are joined where the parses meet: text anywhere; runs and periodic
// data, whose parse is locked in a phase, once the speculative parse starts in
// that phase. The bytes are right either way.
TEST(ParallelDeflater, JoinsMostSegmentsOfTextRunsAndPeriodicData) {
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"text", text_bytes(2 << 20, 9)},
        {"zeros", Bytes(3 << 20, 0)},
        {"period 258", periodic_bytes(3 << 20, 258, 9)},
        {"period 20000", periodic_bytes(3 << 20, 20000, 9)},
        {"long runs", long_runs(3 << 20, 3)},
    };
    for (const Case& c : cases) {
        ParallelDeflater parallel(4, ParallelShape{65536, 4096});
        expect_same(c.input, parallel, c.name);
        const auto counts = parallel.last_counts();
        EXPECT_LE(counts.reparsed * 4, counts.segments)
            << c.name << ": " << counts.reparsed << " of " << counts.segments;
    }
}

// The last stretch of an input is cut finer, so that the workers' last parses end
// about together; the bytes stay the one-thread run's.
TEST(ParallelDeflater, CutsTheLastSegmentsFiner) {
    ParallelDeflater parallel(4, ParallelShape{131072, 4096});
    expect_same(text_bytes(2 << 20, 4), parallel, "text");
    EXPECT_GT(parallel.last_counts().segments, (2u << 20) / 131072);
}

}  // namespace
