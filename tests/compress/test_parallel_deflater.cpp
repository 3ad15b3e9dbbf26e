// The parallel deflater gives the one-thread Deflater's bytes on every input, with
// segments small enough that every joining and placing case occurs.
#include "compress/parallel_deflater.h"

#include <gtest/gtest.h>

#include "deflate_support.h"

namespace {

using namespace deflate_test;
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
                 bool store_allowed = true) {
    Deflater one;
    DeflateOptions options;
    options.store_allowed = store_allowed;
    const CodecRun want = run_deflater(one, input, options);
    const CodecRun got = run_parallel(parallel, input, options);
    ASSERT_EQ(got.result.error, want.result.error) << what;
    EXPECT_EQ(got.result.compressed_bytes, want.result.compressed_bytes) << what;
    EXPECT_EQ(got.result.stored, want.result.stored) << what;
    EXPECT_EQ(got.result.text, want.result.text) << what;
    ASSERT_EQ(got.stream.size(), want.stream.size()) << what;
    EXPECT_TRUE(got.stream == want.stream) << what;
}

TEST(ParallelDeflater, GivesTheOneThreadBytes) {
    ParallelDeflater parallel(4, ParallelShape{32768, 4096});
    const std::size_t sizes[] = {100000, 300000, 1000000};
    for (std::size_t n : sizes) {
        expect_same(text_bytes(n, 1), parallel, "text " + std::to_string(n));
        expect_same(binary_bytes(n, 2), parallel, "binary " + std::to_string(n));
        expect_same(random_bytes(n, 3), parallel, "random " + std::to_string(n));
        expect_same(run_bytes(n, 4), parallel, "runs " + std::to_string(n));
        expect_same(mixed_bytes(n, 5), parallel, "mixed " + std::to_string(n));
        expect_same(Bytes(n, 0), parallel, "zeros " + std::to_string(n));
    }
    const auto counts = parallel.last_counts();
    std::printf("segments %llu reparsed %llu blocks %llu\n", (unsigned long long)counts.segments,
                (unsigned long long)counts.reparsed, (unsigned long long)counts.blocks);
}

}  // namespace
