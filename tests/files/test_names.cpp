// Disk names to stored names: drives, network names, prefixes, separators, case;
// and which stored names are marked as UTF-8.
#include "files/names.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavro::files {
namespace {

// Checks how a name on disk becomes the name stored in the archive, and which stored names need
// the UTF-8 mark. Rows pairing a disk name with its expected stored name go through
// to_internal_name, first with long names and then with LFN set to "n". The loops use EXPECT, so a
// failing row is reported and the rest still run.
struct NameCase {
    const char* disk_name;
    const char* stored_name;
};

class NameMappingTest : public ::testing::Test {
protected:
    // LFN belongs to the whole process and changes the mapping, so it is cleared on both sides of
    // a test; a value from the caller's shell or an earlier test would alter the expected names.
    void SetUp() override { unsetenv("LFN"); }
    void TearDown() override { unsetenv("LFN"); }
};

TEST_F(NameMappingTest, StripsWhatDoesNotBelongInAnArchiveAndKeepsTheRest) {
    // Prefixes go only at the front: "././a/b" loses both "./", but "a/./b" and "../a" stay whole.
    // Host and share go only when a separator follows the share, so "//server/share/" becomes
    // empty while "//server/share" keeps both words.
    const NameCase cases[] = {
        {"C:\\DATA\\Report.TXT", "DATA/Report.TXT"},
        {"1:x", "x"},  // any first character makes a drive prefix
        {"//server/share/dir/x.c", "dir/x.c"},
        {"\\\\server\\share\\dir\\x.c", "dir/x.c"},
        {"//server/share", "server/share"},
        {"//server", "server"},
        {"//server/share/", ""},
        {"///x", "x"},
        {"./a/b", "a/b"},
        {"././a/b", "a/b"},
        {".\\a", "a"},
        {"../a", "../a"},
        {"a/./b", "a/./b"},
        {"a//b/../c.", "a//b/../c."},
        {"/", ""},
        {"C:", ""},
        {"C:/", ""},
        {"./", ""},
        {"-", "-"},
        {"src/lib/", "src/lib/"},
        {"/abs/path", "abs/path"},
        {"Dir\\\xC4pfel.TXT", "Dir/\xC4pfel.TXT"},
    };
    for (const NameCase& c : cases) {
        // Starts false so that the check below proves the call set it.
        bool dos_flag = false;
        EXPECT_EQ(to_internal_name(c.disk_name, false, &dos_flag), c.stored_name) << c.disk_name;
        EXPECT_TRUE(dos_flag) << c.disk_name;
    }
    EXPECT_EQ(to_internal_name("src/", true, nullptr), "src/");
}

TEST_F(NameMappingTest, WithoutLongNamesOnlyTheLettersAToZAreLowered) {
    setenv("LFN", "n", 1);
    // "@" and "[" stand directly before "A" and after "Z" in ASCII, so a range one too wide would
    // change them.
    const NameCase cases[] = {
        {"C:\\DATA\\Report.TXT", "data/report.txt"},
        {"//HOST/SHARE/Dir/X.C", "dir/x.c"},
        {"\xC4PFEL@[Z]_\xDC.TXT", "\xC4pfel@[z]_\xDC.txt"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(to_internal_name(c.disk_name, false, nullptr), c.stored_name) << c.disk_name;
    }
}

TEST_F(NameMappingTest, TheLookupNameIsTheStoredName) {
    EXPECT_EQ(to_external_name("Dir/Read Me.TXT"), "Dir/Read Me.TXT");
    EXPECT_EQ(to_external_name(""), "");
}

TEST(Utf8Name, OnlyWellFormedUtf8BeyondAsciiIsMarked) {
    struct Case {
        const char* name;
        bool valid;
        // True only for a valid name with a byte above 0x7F; plain ASCII is valid yet stays
        // unmarked.
        bool marked;
    };
    const Case cases[] = {
        {"", true, false},
        {"plain/ascii name.txt", true, false},
        {"caf\xC3\xA9.txt", true, true},     // U+00E9
        {"\xE2\x82\xAC", true, true},        // U+20AC, three bytes
        {"\xF0\x9F\x93\x81/x", true, true},  // U+1F4C1, four bytes
        {"\xF4\x8F\xBF\xBF", true, true},    // U+10FFFF, the last code point
        {"na\xEFve.txt", false, false},      // Latin-1
        {"\xC3", false, false},              // sequence cut short
        {"\xE2\x82", false, false},
        {"\xC0\xAF", false, false},          // overlong "/"
        {"\xE0\x80\xAF", false, false},      // overlong, three bytes
        {"\xF0\x80\x80\xAF", false, false},  // overlong, four bytes
        {"\xED\xA0\x80", false, false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false, false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false, false},
        {"\x80x", false, false},         // continuation byte first
        {"\xC3\xA9\xFF", false, false},  // good start, bad end
        {"\xE2\x28\xA1", false, false},  // continuation missing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.name), c.valid) << testing::PrintToString(c.name);
        EXPECT_EQ(name_needs_utf8_flag(c.name), c.marked) << testing::PrintToString(c.name);
    }
}

}  // namespace
}  // namespace tavro::files
