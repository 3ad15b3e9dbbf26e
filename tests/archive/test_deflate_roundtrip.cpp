// deflate_file end to end: the stream inflates with zlib to the input, the returned
// size is what reached the stream, and the CRC and count kept on the way are right.
#include <gtest/gtest.h>

#include "archive/deflate_file_failures.h"
#include "archive/packer.h"
#include "compress/deflate_support.h"
#include "driver/run_state.h"

namespace tavro::archive {
namespace {

using deflate_test::Bytes;
using deflate_test::Output;

struct Input {
    std::string name;
    Bytes bytes;
};

std::vector<Input> corpus() {
    using namespace deflate_test;
    std::vector<Input> inputs = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"two bytes", {0x00, 0xFF}},
        {"three equal bytes", {'a', 'a', 'a'}},
        {"run 1000", Bytes(1000, 0)},
        {"run 300000", Bytes(300000, 0xAA)},
        {"runs", run_bytes(200000, 1)},
        {"text", text_bytes(150000, 2)},
        {"binary", binary_bytes(150000, 3)},
        {"random", random_bytes(150000, 4)},
        {"skewed", skewed_bytes(100000, 5)},
        {"mixed 3 MiB", mixed_bytes(3 << 20, 6)},
    };
    // Sizes around a window half, the whole window and the slide point.
    for (std::size_t size :
         {32767u, 32768u, 32769u, 65273u, 65274u, 65275u, 65535u, 65536u, 65537u}) {
        inputs.push_back(
            {"text " + std::to_string(size), text_bytes(size, static_cast<std::uint32_t>(size))});
        inputs.push_back({"random " + std::to_string(size),
                          random_bytes(size, static_cast<std::uint32_t>(size))});
    }
    return inputs;
}

TEST(DeflateRoundTrip, CorpusInflatesToTheInput) {
    for (const Input& input : corpus()) {
        for (Output output : {Output::Pipe, Output::Seekable}) {
            const auto r = deflate_test::deflate_bytes(input.bytes, output);
            const char* kind = output == Output::Pipe ? " to a pipe" : " to a file";
            EXPECT_EQ(r.returned, r.stream.size()) << input.name << kind;
            EXPECT_EQ(r.input_count, input.bytes.size()) << input.name << kind;
            EXPECT_EQ(r.crc, deflate_test::zlib_crc(input.bytes)) << input.name << kind;
            if (r.method == 0) {
                EXPECT_EQ(output, Output::Seekable) << input.name;
                EXPECT_EQ(r.stream, input.bytes) << input.name << kind;
            } else {
                EXPECT_EQ(r.method, 8) << input.name;
                EXPECT_EQ(deflate_test::inflate_raw(r.stream), input.bytes) << input.name << kind;
            }
        }
    }
}

TEST(DeflateRoundTrip, ConsecutiveEntriesDoNotInfluenceEachOther) {
    // The window and chains keep the previous entry's bytes; the output must not.
    const Bytes a = deflate_test::mixed_bytes(100000, 7);
    const Bytes b = deflate_test::text_bytes(70000, 8);
    compress::Deflater fresh;
    const Bytes alone = deflate_test::run_deflater(fresh, b).stream;
    compress::Deflater reused;
    (void)deflate_test::run_deflater(reused, a);  // only what it leaves behind matters
    EXPECT_EQ(deflate_test::run_deflater(reused, b).stream, alone);
    // And through the packer's deflater, which lives for the run.
    deflate_test::deflate_bytes(a);
    EXPECT_EQ(deflate_test::deflate_bytes(b).stream, alone);
}

TEST(DeflateRoundTrip, AReadErrorEndsTheInput) {
    test::expect_a_read_error_to_end_the_input(nullptr);
}

TEST(DeflateRoundTripDeathTest, WriteErrorEndsTheRun) {
    EXPECT_EXIT(
        {
            reset_run_state();
            test::deflate_into_a_full_device(1000, nullptr);
        },
        testing::ExitedWithCode(tavro::exit_status(tavro::WriteFailure)),
        "write error on zip file");
}

}  // namespace
}  // namespace tavro::archive
