// A segment's parse records its loop tops inside a job that may not throw: it runs
// only into the room made for them beforehand, and a job whose room falls short of
// its stretches fails instead of growing the lists.
#include "compress/parallel_jobs.h"

#include <gtest/gtest.h>

#include <memory>

#include "compress/deflate_state.h"
#include "deflate_support.h"

namespace {

using namespace deflate_test;
using namespace tavro::compress;

TEST(SegmentJob, RecordsItsLoopTopsOnlyIntoTheRoomMadeForThem) {
    const Bytes input = text_bytes(200000, 3);
    constexpr std::uint64_t stretch = 4000;
    constexpr std::uint64_t stop = 100000;
    struct Case {
        std::uint64_t reserved;  // 0: no room made at all
        bool fits;
    };
    for (const Case c : {Case{0, false}, Case{stretch - 1, false}, Case{stretch, true}}) {
        DeflateState* work = allocate_deflate_state();
        ASSERT_NE(work, nullptr);
        SegmentJob job;
        job.params = level_table[6];
        job.input.push_back({input.data(), input.size()});
        job.symbol_bytes = stop + max_match;
        job.parse.start_states_end = stretch;
        job.parse.end_states_from = stop - stretch;
        job.parse.stop = stop;
        if (c.reserved != 0) job.parse.reserve_states(c.reserved);
        const std::size_t start_room = job.parse.start_states.capacity();
        const std::size_t end_room = job.parse.end_states.capacity();
        job.run(*work);
        EXPECT_EQ(job.ok, c.fits) << c.reserved;
        EXPECT_EQ(job.parse.start_states.capacity(), start_room) << c.reserved;
        EXPECT_EQ(job.parse.end_states.capacity(), end_room) << c.reserved;
        if (c.fits) {
            EXPECT_FALSE(job.parse.start_states.empty());
            EXPECT_FALSE(job.parse.end_states.empty());
            EXPECT_GE(job.parse.final_state.position, stop);
        } else {
            EXPECT_TRUE(job.parse.start_states.empty()) << c.reserved;
            EXPECT_TRUE(job.parse.end_states.empty()) << c.reserved;
        }
        free_deflate_state(work);
    }
}

}  // namespace
