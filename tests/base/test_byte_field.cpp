// Byte fields: exactly their bytes, the vector operations the records use, and
// deep copies.
#include "base/byte_field.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavro {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteField, HoldsItsBytesAndCopiesThem) {
    ByteField field = {1, 2, 3};
    EXPECT_EQ(field.size(), 3u);
    EXPECT_EQ(field, (Bytes{1, 2, 3}));
    ByteField copy = field;
    copy[0] = 9;
    // A write through the copy must not show in the source, so this fails if the two share
    // storage.
    EXPECT_EQ(field, (Bytes{1, 2, 3}));
    EXPECT_EQ(copy, (Bytes{9, 2, 3}));
    ByteField moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(Bytes(moved), (Bytes{9, 2, 3}));
    field = Bytes{};
    EXPECT_TRUE(field.empty());
    // An emptied field must report a null pointer as well as a size of zero.
    EXPECT_EQ(field.data(), nullptr);
    EXPECT_EQ(field, ByteField());
}

TEST(ByteField, ResizesInsertsAndErases) {
    ByteField field = {1, 2, 3, 4, 5};
    // Growing from 5 to 7 must fill the two new places with zeros, while shrinking keeps the
    // front.
    field.resize(7);
    EXPECT_EQ(field, (Bytes{1, 2, 3, 4, 5, 0, 0}));
    field.resize(2);
    EXPECT_EQ(field, (Bytes{1, 2}));
    field.insert(field.begin(), 3, 0);
    EXPECT_EQ(field, (Bytes{0, 0, 0, 1, 2}));
    field.insert(field.end(), 1, 7);
    EXPECT_EQ(field, (Bytes{0, 0, 0, 1, 2, 7}));
    // The range is half-open: indexes 1 to 3 of 0, 0, 0, 1, 2, 7 go, which leaves 0, 2, 7.
    field.erase(field.begin() + 1, field.begin() + 4);
    EXPECT_EQ(field, (Bytes{0, 2, 7}));
    field.erase(field.begin(), field.end());
    EXPECT_TRUE(field.empty());
    ByteField empty;
    // Here the insertion starts from a field that has never held a byte.
    empty.insert(empty.begin(), 2, 5);
    EXPECT_EQ(empty, (Bytes{5, 5}));
    empty.resize(0);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tavro
