// The background sync: its rounds run while the file is written and end before it
// is closed; a pipe, which has nothing to put on a disk, is no failure.
#include "archive/background_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "archive/zip_builder.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

TEST(BackgroundSync, RunsRoundsAndEndsCleanly) {
    EXPECT_TRUE(end_background_sync());  // nothing runs yet
    test::ScratchDir dir;
    const std::string name = dir.file("grows");
    std::FILE* file = std::fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    sync_in_background(file);
    const std::vector<char> mib(1 << 20, 'x');
    std::uint64_t started = 0;
    for (std::uint64_t i = 0; i < 4; ++i) {
        ASSERT_EQ(std::fwrite(mib.data(), 1, mib.size(), file), mib.size());
        ASSERT_EQ(std::fflush(file), 0);
        started = start_writeback(file, started);
        EXPECT_EQ(started, (i + 1) << 20);
    }
    EXPECT_TRUE(end_background_sync());
    EXPECT_TRUE(end_background_sync());
    EXPECT_TRUE(platform::sync_stream(file));
    std::fclose(file);
    EXPECT_EQ(std::filesystem::file_size(name), 4u << 20);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* writer = fdopen(ends[1], "wb");
    sync_in_background(writer);
    EXPECT_EQ(start_writeback(writer, 0), 0u);
    EXPECT_TRUE(end_background_sync());
    std::fclose(writer);
    close(ends[0]);
}

}  // namespace
}  // namespace tavro::archive
