// deflate_file on the run's parallel deflater: the stream, sizes, method, CRC,
// count and text guess of the one-thread deflater, on a file and on a pipe, and the
// same ending after a read error and a write error.
#include <gtest/gtest.h>

#include "archive/deflate_file_failures.h"
#include "archive/packer.h"
#include "compress/deflate_support.h"
#include "compress/parallel_deflater.h"
#include "driver/run_state.h"

namespace tavro::archive {
namespace {

using deflate_test::Bytes;
using deflate_test::Output;

// Small segments, so that inputs of a few hundred KiB cross many of them.
constexpr compress::ParallelShape small_segments{32u << 10, 16u << 10};
constexpr unsigned threads = 4;

struct Input {
    std::string name;
    Bytes bytes;
};

std::vector<Input> corpus() {
    using namespace deflate_test;
    std::vector<Input> inputs = {
        {"text", text_bytes(400000, 1)},     {"binary", binary_bytes(300000, 2)},
        {"random", random_bytes(300000, 3)}, {"runs", run_bytes(500000, 4)},
        {"zeros", Bytes(600000, 0)},         {"skewed", skewed_bytes(300000, 5)},
        {"mixed", mixed_bytes(1 << 20, 6)},
    };
    Bytes period;
    for (std::size_t i = 0; i < 400000; ++i) period.push_back(static_cast<std::uint8_t>(i % 3));
    inputs.push_back({"period 3", period});
    // Around two segments, where the parallel path begins, and around three.
    for (std::size_t size : {65535u, 65536u, 65537u, 98303u, 98304u, 98305u}) {
        inputs.push_back(
            {"text " + std::to_string(size), text_bytes(size, static_cast<std::uint32_t>(size))});
    }
    return inputs;
}

TEST(ParallelStreaming, GivesWhatOneThreadGives) {
    compress::ParallelDeflater parallel(threads, small_segments);
    for (const Input& input : corpus()) {
        for (Output output : {Output::Pipe, Output::Seekable}) {
            const char* kind = output == Output::Pipe ? " to a pipe" : " to a file";
            // A pipe's short reads as standard input gives them.
            const std::vector<std::size_t> chunks = {7000, 65536, 1, 30000};
            const auto one = deflate_test::deflate_bytes(input.bytes, output, chunks);
            const auto many = deflate_test::deflate_bytes(input.bytes, output, chunks, &parallel);
            EXPECT_EQ(many.stream, one.stream) << input.name << kind;
            EXPECT_EQ(many.returned, one.returned) << input.name << kind;
            EXPECT_EQ(many.returned, many.stream.size()) << input.name << kind;
            EXPECT_EQ(many.method, one.method) << input.name << kind;
            EXPECT_EQ(many.attributes, one.attributes) << input.name << kind;
            EXPECT_EQ(many.crc, deflate_test::zlib_crc(input.bytes)) << input.name << kind;
            EXPECT_EQ(many.input_count, input.bytes.size()) << input.name << kind;
        }
    }
}

TEST(ParallelStreaming, AReadErrorEndsTheInputAsOnOneThread) {
    compress::ParallelDeflater parallel(threads, small_segments);
    test::expect_a_read_error_to_end_the_input(&parallel);
}

TEST(ParallelStreamingDeathTest, AWriteErrorEndsTheRunAsOnOneThread) {
    EXPECT_EXIT(
        {
            reset_run_state();
            compress::ParallelDeflater parallel(threads, small_segments);
            test::deflate_into_a_full_device(500000, &parallel);
        },
        testing::ExitedWithCode(tavro::exit_status(tavro::WriteFailure)),
        "write error on zip file");
}

}  // namespace
}  // namespace tavro::archive
