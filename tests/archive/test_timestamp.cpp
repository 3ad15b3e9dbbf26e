// The extended timestamp extra field.
#include "archive/timestamp.h"

#include <gtest/gtest.h>

#include "driver/errors.h"
#include "driver/run_state.h"

namespace tavro::archive {
namespace {

class TimestampTest : public ::testing::Test {
protected:
    void SetUp() override { reset_run_state(); }
};

// The field is the id 0x5455, a data length of 5, a flag byte of 1 for modification time only, and
// the time itself, all little-endian: 975931200 is 0x3A2B8740, stored as 40 87 2B 3A. The small
// access and change times would show up if they were stored too.
TEST_F(TimestampTest, FieldHoldsTheModificationTimeInBothHeaders) {
    run_settings.timezone_set = true;
    ArchiveEntry entry;
    files::FileTimes times;
    times.access = 1;
    times.modification = 975931200;  // 2000-12-04 12:00:00 UTC
    times.change = 2;
    EXPECT_EQ(build_timestamp_field(entry, times, run_settings.timezone_set), Ok);
    const std::vector<std::uint8_t> expected = {0x55, 0x54, 0x05, 0x00, 0x01,
                                                0x40, 0x87, 0x2B, 0x3A};
    EXPECT_EQ(entry.extra, expected);
    EXPECT_EQ(entry.central_extra, expected);
}

// A missing time zone is no error: the call returns Ok, keeps the extra bytes already there and
// adds no central field.
TEST_F(TimestampTest, WithoutTimeZoneNothingChanges) {
    run_settings.timezone_set = false;
    ArchiveEntry entry;
    entry.extra = {1, 2, 3};
    files::FileTimes times;
    times.modification = 975931200;
    EXPECT_EQ(build_timestamp_field(entry, times, run_settings.timezone_set), Ok);
    EXPECT_EQ(entry.extra, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(entry.central_extra.empty());
}

}  // namespace
}  // namespace tavro::archive
