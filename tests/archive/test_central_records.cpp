// The store of written entries' central headers.
#include "archive/central_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace tavro {
namespace {

// Every record comes back in order, whether it shares a block, starts a new one or
// is longer than a block.
TEST(CentralRecords, WritesEveryRecordInOrderAcrossBlocks) {
    CentralRecords records;
    std::vector<std::uint8_t> expected;
    std::size_t count = 0;
    for (std::size_t length : {46u, 65u, 70'000u, 1u, 65'000u, 600u, 46u}) {
        for (int copy = 0; copy < 40; ++copy) {
            std::uint8_t* record = records.append(length);
            for (std::size_t i = 0; i < length; ++i) {
                record[i] = static_cast<std::uint8_t>(count * 7 + i);
                expected.push_back(record[i]);
            }
            ++count;
        }
    }
    EXPECT_EQ(records.count(), count);
    EXPECT_EQ(records.byte_count(), expected.size());

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(records.write_to(out));
    std::rewind(out);
    std::vector<std::uint8_t> written(expected.size() + 1);
    EXPECT_EQ(std::fread(written.data(), 1, written.size(), out), expected.size());
    std::fclose(out);
    written.resize(expected.size());
    EXPECT_EQ(written, expected);

    records.clear();
    EXPECT_EQ(records.count(), 0u);
    EXPECT_EQ(records.byte_count(), 0u);
}

}  // namespace
}  // namespace tavro
