// File services on streams past 2 GiB, where a long is 32 bits wide (Windows):
// positions go through the platform's 64-bit calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::files {
namespace {

TEST(LargeOffsets, AStreamPast2GiBIsSeekable) {
    const std::string name = "large-offset-" + platform::random_name_characters();
    std::FILE* stream = platform::open_stream(name.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    // A sparse file: one byte written 3 GiB in.
    ASSERT_TRUE(platform::seek_stream(stream, std::int64_t{3} << 30, SEEK_SET));
    ASSERT_EQ(std::fputc('x', stream), 'x');
    EXPECT_TRUE(stream_is_seekable(stream));
    EXPECT_EQ(platform::stream_position(stream), (std::int64_t{3} << 30) + 1);
    std::fclose(stream);
    platform::delete_file(name.c_str());
}

}  // namespace
}  // namespace tavro::files
