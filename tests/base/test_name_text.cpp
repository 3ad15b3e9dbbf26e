// Names in the arena: copies share one text, every text reads back exactly, and
// comparisons order bytes as unsigned values, as std::string does.
#include "base/name_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

TEST(NameText, CopiesShareTheTextAndAssignmentPointsElsewhere) {
    const NameText stored("dir/file.txt");
    NameText lookup = stored;
    EXPECT_EQ(lookup.c_str(), stored.c_str());
    lookup = "other";
    EXPECT_EQ(stored, "dir/file.txt");
    EXPECT_EQ(lookup, std::string("other"));
    EXPECT_EQ(lookup.size(), 5u);
}

TEST(NameText, KeepsEveryTextWhole) {
    const std::string with_nul("a\0b", 3);
    const std::string beyond_a_chunk(100000, 'x');  // longer than the arena's chunks
    const NameText empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_TRUE(NameText("").empty());
    EXPECT_EQ(NameText(with_nul).view(), with_nul);
    const NameText big(beyond_a_chunk);
    EXPECT_EQ(big.view(), beyond_a_chunk);
    EXPECT_EQ(big.c_str()[big.size()], '\0');
    // Many names across several chunks each keep their own text.
    std::vector<NameText> names;
    for (int i = 0; i < 20000; ++i) names.emplace_back("name" + std::to_string(i));
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(names[i], "name" + std::to_string(i));
    EXPECT_EQ(big.view(), beyond_a_chunk);
}

TEST(NameText, OrdersBytesAsUnsignedValues) {
    EXPECT_LT(NameText("a"), NameText("b"));
    EXPECT_LT(NameText("a"), NameText("ab"));
    EXPECT_LT(NameText("z"), NameText("\xC3\xA9"));  // é sorts after every ASCII byte
    EXPECT_EQ(std::string(NameText("same")), "same");
    EXPECT_NE(NameText("same"), NameText("Same"));
}

TEST(NameText, ThreadsMakeNamesAtOnce) {
    std::vector<std::thread> threads;
    std::vector<std::vector<NameText>> made(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &made] {
            for (int i = 0; i < 5000; ++i)
                made[t].emplace_back(std::to_string(t) + "/" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 5000; ++i)
            ASSERT_EQ(made[t][i], std::to_string(t) + "/" + std::to_string(i));
    }
}

}  // namespace
}  // namespace tavro
