// deflate_file on the run's parallel deflater: the stream, sizes, method, CRC,
// count and text guess of the one-thread deflater, on a file and on a pipe, and the
// same ending after a read error and a write error.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/packer.h"
#include "archive/run_ending.h"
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
    // Reading a directory fails: the entry ends as an empty one, silently.
    compress::ParallelDeflater parallel(threads, small_segments);
    deflate_test::OutputSink sink(Output::Pipe);
    InputState input_state;
    input_state.input_handle = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(input_state.input_handle, 0);
    ArchiveEntry entry;
    std::uint16_t method = 8;
    std::uint64_t size = 0;
    RunEnding ending;
    ASSERT_EQ(deflate_file(entry, input_state, sink.stream(), method, size, ending, &parallel), Ok);
    close(input_state.input_handle);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(sink.finish(), (Bytes{0x03, 0x00}));
    EXPECT_EQ(input_state.input_count, 0u);
}

TEST(ParallelStreamingDeathTest, AWriteErrorEndsTheRunAsOnOneThread) {
    EXPECT_EXIT(
        {
            reset_run_state();
            compress::ParallelDeflater parallel(threads, small_segments);
            std::FILE* full = std::fopen("/dev/full", "wb");
            std::setvbuf(full, nullptr, _IONBF, 0);
            deflate_test::InputSource source(deflate_test::text_bytes(500000, 3));
            InputState input_state;
            input_state.input_handle = source.descriptor();
            ArchiveEntry entry;
            std::uint16_t method = 8;
            std::uint64_t size = 0;
            RunEnding ending;
            (void)test::as_the_run_ends(
                deflate_file(entry, input_state, full, method, size, ending, &parallel), ending);
        },
        testing::ExitedWithCode(tavro::WriteFailure), "write error on zip file");
}

}  // namespace
}  // namespace tavro::archive
