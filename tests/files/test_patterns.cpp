// The pattern matcher, its classes and the dot rule, and the case folding.
#include "files/patterns.h"

#include <gtest/gtest.h>

namespace tavro::files {
namespace {

using PatternTest = ::testing::Test;

// Pins down how names are matched against wildcard patterns, from whole file names down to the
// folding of one letter. Tables of pattern, name and expected answer drive match_file_name, while
// match_pattern is called directly where "no match" and "abort" must be told apart. The tests
// share no state and can run in any order.
struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST_F(PatternTest, FileNamesMatchWithTheDotRuleAndFoldedLetters) {
    // A dot in the pattern does not always need one in the name: "*.*" accepts "README", and "*."
    // accepts just names without a dot. "*" and "?" also match "/", so a pattern can reach across
    // directories.
    const MatchCase cases[] = {
        {"*.*", "README", true},
        {"*.*", "notes.txt", true},
        {"*.*", "a.b.c", true},
        {"*.", "README", true},
        {"*.", "notes.txt", false},
        {"*", "anything.at/all", true},
        {"*", "", true},
        {"**", "", false},
        {"*a", "a", true},
        {"?.c", "a.c", true},
        {"?.c", "A.C", true},
        {"?.c", "ab.c", false},
        {"a?b", "a/b", true},
        {"a*b", "ab", true},
        {"a*b", "axxb", true},
        {"a*b", "aXb", true},
        {"a*b", "abc", false},
        {"*.TXT", "notes.txt", true},
        // Only A to Z fold: 0xE4 and 0xC4 stay different letters.
        {"\xC4*", "\xE4rger", false},
        // Backslash escapes (the matcher's own syntax; discovery never passes one).
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"a\\", "a", false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(match_file_name(c.pattern, c.name), c.matches)
            << "pattern " << c.pattern << " name " << c.name;
    }
}

TEST_F(PatternTest, ClassesFollowTheirRangeNegationAndLiteralRules) {
    // A "]" closes the class even in first place, so "[]a" matches nothing here and "[!]" takes
    // one character of any kind, but not the end of the name. "[[]1]" is the class "[[]" followed
    // by the plain text "1]", which is how a literal bracket is matched.
    const MatchCase cases[] = {
        {"[a-c]*", "Apple.txt", true},
        {"[a-c]*", "banana", true},
        {"[a-c]*", "dog", false},
        {"[!a-c]*", "dog", true},
        {"[!a-c]*", "apple", false},
        {"[^a-c]*", "dog", true},
        {"[^a-c]*", "apple", false},
        {"[abc", "a", false},
        {"[]a", "a", false},
        {"[]a", "]a", false},
        {"[!]", "x", true},
        {"[!]", "", false},
        {"[-a]", "-", true},
        {"[-a]", "a", true},
        {"[-a]", "b", false},
        {"[ab-]", "a", true},
        {"[ab-]", "b", false},
        {"[ab-]", "-", false},
        {"[z-a]", "m", false},
        {"[z-a]", "a", false},
        {"[A-C]", "b", true},
        {"[A-C]", "B", true},
        {"[a-c]", "B", true},
        {"[\\]]", "]", true},
        {"[\\-]", "-", true},
        {"[a\\-z]", "m", false},
        {"[a\\-z]", "-", true},
        {"[[]1]", "[1]", true},
        {"a[1].txt", "a1.txt", true},
        {"a[1].txt", "a[1].txt", false},
        {"a[[]1].txt", "a[1].txt", true},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(match_file_name(c.pattern, c.name), c.matches)
            << "pattern " << c.pattern << " name " << c.name;
    }
}

TEST_F(PatternTest, TextRunningOutUnderAStarAbortsTheWholeMatch) {
    EXPECT_EQ(match_pattern("*x", "abc"), pattern_abort);
    // "a" matches, the first star takes "b", "x" matches, and the second star finds no "y" before
    // the text ends. Moving the first star further on would leave even less text, so the result is
    // abort. "b*" below fails with text still left, which is an ordinary mismatch.
    EXPECT_EQ(match_pattern("a*x*y", "abxc"), pattern_abort);
    EXPECT_EQ(match_pattern("b*", "abc"), pattern_no_match);
    EXPECT_EQ(match_pattern("*c", "abc"), pattern_match);
    // A long text against many stars stays quick because abort cuts the search.
    const std::string text(4000, 'a');
    // The text holds no "b", so the last star runs out and its abort must pass through the eight
    // stars before it without their trying other positions.
    EXPECT_EQ(match_pattern("*a*a*a*a*a*a*a*a*b", text.c_str()), pattern_abort);
}

TEST_F(PatternTest, HasWildcardFindsTheFirstUnescapedPatternCharacter) {
    const char* plain = "readme.txt";
    const char* bracket = "a[1].txt";
    const char* escaped = "a\\*b";
    const char* escaped_backslash = "a\\\\*";
    const char* trailing = "a\\";
    EXPECT_EQ(has_wildcard(plain), nullptr);
    EXPECT_EQ(has_wildcard(bracket), bracket + 1);
    EXPECT_EQ(has_wildcard(escaped), nullptr);
    // The first backslash escapes the second, so the star at index 3 counts. Results are pointers
    // into the argument, which is why the patterns are named variables.
    EXPECT_EQ(has_wildcard(escaped_backslash), escaped_backslash + 3);
    EXPECT_EQ(has_wildcard(trailing), nullptr);
    EXPECT_EQ(has_wildcard(""), nullptr);
}

TEST_F(PatternTest, ComparisonFoldsOnlyTheLettersAToZ) {
    EXPECT_EQ(compare_names_nocase("readme.TXT", "README.txt"), 0);
    // Folding goes to upper case: "_" is 0x5F and "Z" is 0x5A. Folding to lower case would reverse
    // the sign, as "z" is 0x7A.
    EXPECT_GT(compare_names_nocase("a_b", "azb"), 0);  // "_" lies above every folded letter
    EXPECT_GT(compare_names_nocase("abc", "AB"), 0);
    EXPECT_LT(compare_names_nocase("ab", "ABC"), 0);
    EXPECT_EQ(compare_names_nocase("\xE4", "\xC4"), 0xE4 - 0xC4);
    EXPECT_EQ(compare_names_nocase("", ""), 0);
    EXPECT_EQ(fold_case('q'), 'Q');
    EXPECT_EQ(fold_case('Q'), 'Q');
    EXPECT_EQ(fold_case(0xE4), 0xE4);
    // "{" is 0x7B, directly after "z", and would become "[" if the range were one too wide.
    EXPECT_EQ(fold_case('{'), '{');
}

}  // namespace
}  // namespace tavro::files
