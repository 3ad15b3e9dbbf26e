// Disk names to stored names: drives, network names, prefixes, separators, case.
#include "files/names.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavro::files {
namespace {

struct NameCase {
    const char* disk_name;
    const char* stored_name;
};

class NameMappingTest : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("LFN"); }
    void TearDown() override { unsetenv("LFN"); }
};

TEST_F(NameMappingTest, StripsWhatDoesNotBelongInAnArchiveAndKeepsTheRest) {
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
        bool dos_flag = false;
        EXPECT_EQ(to_internal_name(c.disk_name, false, &dos_flag), c.stored_name) << c.disk_name;
        EXPECT_TRUE(dos_flag) << c.disk_name;
    }
    EXPECT_EQ(to_internal_name("src/", true, nullptr), "src/");
}

TEST_F(NameMappingTest, WithoutLongNamesOnlyTheLettersAToZAreLowered) {
    setenv("LFN", "n", 1);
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

}  // namespace
}  // namespace tavro::files
