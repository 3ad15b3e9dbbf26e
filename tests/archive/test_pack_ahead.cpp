// Packing ahead over more jobs than one block holds: every result comes back in
// job order, and the jobs the writer has taken are released without a worker
// looking at them again (the sanitizer builds would see it).
#include "archive/pack_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/zip_builder.h"

namespace tavro::archive {
namespace {

TEST(PackAhead, ResultsComeInJobOrderAcrossReleasedBlocks) {
    test::ScratchDir dir;
    constexpr std::size_t job_count = 2 * 4096 + 37;
    std::vector<PackJob> jobs;
    std::vector<std::string> contents(job_count);
    std::vector<std::string> names(job_count);
    for (std::size_t i = 0; i < job_count; ++i) {
        // A real file now and then, the others left to the writer, so that the
        // workers race through whole blocks.
        if (i % 997 == 0) {
            contents[i] = "file " + std::to_string(i) + " text text text text\n";
            names[i] = dir.write(std::to_string(i) + ".txt",
                                 test::Bytes(contents[i].begin(), contents[i].end()));
            jobs.push_back({names[i], false, false});
        } else {
            names[i] = "left/" + std::to_string(i);
            jobs.push_back({names[i], false, true});
        }
    }
    PackAhead ahead(std::move(jobs), 3, true);
    for (std::size_t i = 0; i < job_count; ++i) {
        ASSERT_TRUE(ahead.has_next());
        ASSERT_EQ(ahead.next_job().disk_name, names[i]);
        const PackedData packed = ahead.take_next();
        ASSERT_EQ(packed.packed, i % 997 == 0 && ahead.worker_count() != 0) << i;
        if (packed.packed) {
            EXPECT_EQ(packed.crc, test::crc_of(contents[i])) << i;
            EXPECT_EQ(packed.input_count, contents[i].size()) << i;
        }
    }
    EXPECT_FALSE(ahead.has_next());
}

}  // namespace
}  // namespace tavro::archive
