// The store of written entries' central headers.
#include "archive/central_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/records.h"

namespace tavro {
namespace {

// Every header comes back in order with its name between the fixed part and the
// fields behind it, whether it shares a block, starts a new one or is longer than
// a block.
TEST(CentralRecords, WritesEveryHeaderInOrderAcrossBlocks) {
    CentralRecords records;
    std::vector<std::uint8_t> expected;
    std::size_t count = 0;
    struct Shape {
        std::size_t name, extra, comment;
    };
    for (const Shape shape : {Shape{19, 0, 0}, Shape{1, 9, 0}, Shape{300, 65'000, 4'000},
                              Shape{0, 0, 0}, Shape{64, 0, 65'535}, Shape{7, 28, 3}}) {
        for (int copy = 0; copy < 40; ++copy, ++count) {
            const NameText name(std::string(shape.name, static_cast<char>('a' + count % 26)));
            const std::size_t fields = shape.extra + shape.comment;
            std::uint8_t* fixed = records.append(name, central_header_bytes + fields);
            for (std::size_t i = 0; i < central_header_bytes + fields; ++i) {
                fixed[i] = static_cast<std::uint8_t>(count * 7 + i);
            }
            put_u16le(fixed + 28, static_cast<std::uint16_t>(shape.name));
            put_u16le(fixed + 30, static_cast<std::uint16_t>(shape.extra));
            put_u16le(fixed + 32, static_cast<std::uint16_t>(shape.comment));
            expected.insert(expected.end(), fixed, fixed + central_header_bytes);
            expected.insert(expected.end(), name.data(), name.data() + name.size());
            expected.insert(expected.end(), fixed + central_header_bytes,
                            fixed + central_header_bytes + fields);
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
