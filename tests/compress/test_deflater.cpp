// The Deflater as a caller sees it: objects that share nothing, used interleaved in
// one thread and at the same time in two, and the errors it returns.
#include "compress/deflater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "compress/deflate_support.h"

namespace tavro::compress {
namespace {

using deflate_test::Bytes;
using deflate_test::MemoryInput;
using deflate_test::MemoryOutput;

// Inputs that take different paths: several dynamic blocks, window slides, stored
// blocks and the store fallback.
struct Job {
    Bytes input;
    DeflateOptions options;
};
std::vector<Job> jobs() {
    return {{deflate_test::mixed_bytes(700000, 21), {6, false}},
            {deflate_test::text_bytes(300000, 22), {6, true}},
            {deflate_test::random_bytes(150000, 23), {6, false}},
            {deflate_test::random_bytes(5000, 24), {6, true}},
            {deflate_test::binary_bytes(200000, 25), {9, false}},
            {deflate_test::run_bytes(200000, 26), {1, false}}};
}

// What one Deflater alone makes of the job, in a fresh object.
Bytes alone(const Job& job) {
    Deflater deflater;
    const auto run = deflate_test::run_deflater(deflater, job.input, job.options);
    EXPECT_EQ(run.result.error, DeflateError::None);
    return run.stream;
}

// An input that, every few reads, lets another Deflater compress a whole job: the
// two objects' work is interleaved in one thread, each in the middle of an input
// while the other runs.
struct InterleavingInput {
    MemoryInput in;
    Deflater* other;
    const Job* other_job;
    std::vector<Bytes> other_streams;

    static long read(void* context, std::uint8_t* buffer, unsigned size) {
        auto& self = *static_cast<InterleavingInput*>(context);
        if (self.in.calls % 8 == 1 && self.other_streams.size() < 3) {
            const auto run = deflate_test::run_deflater(*self.other, self.other_job->input,
                                                        self.other_job->options);
            self.other_streams.push_back(run.stream);
        }
        return MemoryInput::read(&self.in, buffer, size);
    }
};

TEST(Deflater, TwoObjectsInterleavedInOneThreadEachGiveTheBytesOfOneAlone) {
    const std::vector<Job> all = jobs();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Job& mine = all[i];
        const Job& theirs = all[(i + 1) % all.size()];
        Deflater first;
        Deflater second;
        // Small reads, so that the other runs many times in the middle of this input.
        InterleavingInput in{{&mine.input, {4096}}, &second, &theirs, {}};
        MemoryOutput out;
        const DeflateResult r =
            first.deflate({InterleavingInput::read, &in}, out.sink(), mine.options);
        EXPECT_EQ(r.error, DeflateError::None) << i;
        EXPECT_EQ(out.bytes, alone(mine)) << i;
        ASSERT_FALSE(in.other_streams.empty()) << i;
        const Bytes expected = alone(theirs);
        for (const Bytes& stream : in.other_streams) EXPECT_EQ(stream, expected) << i;
    }
}

// The work areas come from the source in use and go back to it, each with the
// size it was taken with; the bytes do not depend on where they came from.
struct CountingSource {
    static inline int taken = 0;
    static inline int given_back = 0;
    static inline std::size_t size = 0;
    static void* take(std::size_t bytes) noexcept {
        ++taken;
        size = bytes;
        return std::calloc(1, bytes);
    }
    static void give_back(void* area, std::size_t bytes) noexcept {
        if (bytes == size) ++given_back;
        std::free(area);
    }
};

TEST(Deflater, WorkAreasComeFromTheSourceInUseAndGoBackToIt) {
    const Job job = jobs().front();
    const Bytes expected = alone(job);
    const WorkAreaSource before =
        use_work_area_source({CountingSource::take, CountingSource::give_back});
    {
        Deflater deflater;
        const auto run = deflate_test::run_deflater(deflater, job.input, job.options);
        EXPECT_EQ(run.result.error, DeflateError::None);
        EXPECT_EQ(run.stream, expected);
    }
    EXPECT_EQ(use_work_area_source(before).take, CountingSource::take);
    EXPECT_EQ(CountingSource::taken, 1);
    EXPECT_EQ(CountingSource::given_back, 1);
}

TEST(Deflater, TwoObjectsInTwoThreadsEachGiveTheBytesOfOneAlone) {
    const std::vector<Job> all = jobs();
    std::vector<Bytes> expected;
    for (const Job& job : all) expected.push_back(alone(job));
    // Each thread runs every job with one Deflater, the two in opposite orders, so
    // that different inputs and levels overlap.
    auto worker = [&](bool reversed, std::vector<Bytes>& streams) {
        Deflater deflater;
        for (std::size_t k = 0; k < all.size(); ++k) {
            const std::size_t i = reversed ? all.size() - 1 - k : k;
            streams[i] = deflate_test::run_deflater(deflater, all[i].input, all[i].options).stream;
        }
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<Bytes> forward(all.size());
        std::vector<Bytes> backward(all.size());
        std::thread a(worker, false, std::ref(forward));
        std::thread b(worker, true, std::ref(backward));
        a.join();
        b.join();
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(forward[i], expected[i]) << i;
            EXPECT_EQ(backward[i], expected[i]) << i;
        }
    }
}

TEST(Deflater, AWriteFailureStopsReadingAndWritingAtTheEndOfThatBlock) {
    // Text makes blocks of a few tens of kilobytes from 2 MiB of input.
    const Bytes input = deflate_test::text_bytes(2 << 20, 31);
    struct FailingOutput {
        std::size_t accepted = 0;
        int calls_after_failure = 0;
        bool failed = false;
        static bool write(void* context, const std::uint8_t*, std::size_t length) {
            auto& self = *static_cast<FailingOutput*>(context);
            if (self.failed) ++self.calls_after_failure;
            if (self.accepted + length > 10000) self.failed = true;
            if (!self.failed) self.accepted += length;
            return !self.failed;
        }
    } out;
    MemoryInput in{&input, {}};
    Deflater deflater;
    const DeflateResult r = deflater.deflate(in.source(), {FailingOutput::write, &out}, {});
    EXPECT_EQ(r.error, DeflateError::WriteFailure);
    EXPECT_EQ(out.calls_after_failure, 0);
    EXPECT_LT(in.done, input.size() / 4);

    // The same object deflates the next input as a new one would.
    const Bytes next = deflate_test::text_bytes(50000, 32);
    const auto after = deflate_test::run_deflater(deflater, next);
    EXPECT_EQ(after.result.error, DeflateError::None);
    EXPECT_EQ(after.stream, alone({next, {}}));
}

TEST(Deflater, AReadErrorEndsTheInputAndIsReported) {
    // 1000 bytes, then a read error: the stream holds those bytes and is complete.
    const Bytes input = deflate_test::text_bytes(1000, 33);
    struct FailingInput {
        MemoryInput in;
        static long read(void* context, std::uint8_t* buffer, unsigned size) {
            auto& self = *static_cast<FailingInput*>(context);
            const long n = MemoryInput::read(&self.in, buffer, size);
            return n == 0 ? -1 : n;
        }
    } in{{&input, {}}};
    MemoryOutput out;
    Deflater deflater;
    const DeflateResult r = deflater.deflate({FailingInput::read, &in}, out.sink(), {});
    EXPECT_EQ(r.error, DeflateError::ReadFailure);
    EXPECT_EQ(r.compressed_bytes, out.bytes.size());
    EXPECT_EQ(deflate_test::inflate_raw(out.bytes), input);
}

TEST(Deflater, StoreFallbackAndTextAreReported) {
    const Bytes noise = deflate_test::random_bytes(3000, 34);
    const Bytes text = deflate_test::text_bytes(3000, 35);
    Deflater deflater;
    const auto stored = deflate_test::run_deflater(deflater, noise, {6, true});
    EXPECT_TRUE(stored.result.stored);
    EXPECT_FALSE(stored.result.text);
    EXPECT_EQ(stored.stream, noise);
    const auto framed = deflate_test::run_deflater(deflater, noise, {6, false});
    EXPECT_FALSE(framed.result.stored);
    EXPECT_EQ(deflate_test::inflate_raw(framed.stream), noise);
    const auto words = deflate_test::run_deflater(deflater, text, {6, true});
    EXPECT_FALSE(words.result.stored);
    EXPECT_TRUE(words.result.text);
}

}  // namespace
}  // namespace tavro::compress
