// Discovery on a real tree: plain names, wildcards in every component, directories
// as entries of their own, hidden and system entries, and names that match nothing.
#include "files/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/run_ending.h"
#include "scratch.h"

namespace tavro::files {
namespace {

using Names = std::vector<std::string>;

class DiscoveryTest : public testing_support::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        for (const char* name :
             {"a.txt", "b.TXT", "README", "notes.md", ".hidden.txt", "sub/readme.txt", "sub/x.c",
              "sub/Foo::Bar.3pm", "deep/inner/readme.txt", ".hid/x.c", ".hid/y.c", "br/a1.txt",
              "br/a[1].txt"}) {
            write_file(name);
        }
        make_dir("empty");
        ASSERT_EQ(mkfifo("pipe.txt", 0644), 0);  // a system entry
    }

    // Registers one argument on a fresh list and tells what it registered.
    Names expand(const std::string& argument, Result expected_result) {
        pending_list.files.clear();
        fresh_registry();
        EXPECT_EQ(expand_argument(registry(), argument), expected_result) << argument;
        return pending_disk_names();
    }
};

TEST_F(DiscoveryTest, ArgumentsRegisterWhatTheyNameOnDisk) {
    struct Case {
        const char* argument;
        Result result;
        Names registered;
    };
    const Case cases[] = {
        {"-", Ok, {"-"}},  // standard input: never looked up on disk
        {"a.txt", Ok, {"a.txt"}},
        {"sub\\x.c", Ok, {"sub/x.c"}},
        {"missing.txt", no_match, {}},
        // A colon past the second character belongs to the name, in patterns too;
        // an argument that names nothing is no match as any other.
        {"a:b:c", no_match, {}},
        {"sub/Foo::Bar.3pm", Ok, {"sub/Foo::Bar.3pm"}},
        {"sub/Foo::*", Ok, {"sub/Foo::Bar.3pm"}},
        {"sub/*::Bar.3pm", Ok, {"sub/Foo::Bar.3pm"}},
        // Hidden and system entries are found when named, never by a wildcard.
        {".hidden.txt", Ok, {".hidden.txt"}},
        {"pipe.txt", Ok, {"pipe.txt"}},
        {"*.txt", Ok, {"a.txt", "b.TXT"}},
        {"*hidden*", Ok, {}},
        {"*.*", Ok, {"README", "a.txt", "b.TXT", "br/", "deep/", "empty/", "notes.md", "sub/"}},
        {"*.", Ok, {"README", "br/", "deep/", "empty/", "sub/"}},
        // A directory is its own entry; its contents are not visited.
        {"sub", Ok, {"sub/"}},
        {"sub/", Ok, {"sub/"}},
        {"..", Ok, {"../"}},
        {".", Ok, {}},
        {"/.", Ok, {}},
        {"*/", Ok, {"br/", "deep/", "empty/", "sub/"}},
        // Files here and directories without one are no match for */readme.txt.
        {"*/readme.txt", Ok, {"sub/readme.txt"}},
        {"*/*/readme.txt", Ok, {"deep/inner/readme.txt"}},
        {"*/x.c", Ok, {"sub/x.c"}},
        {".hid/*.c", Ok, {".hid/x.c", ".hid/y.c"}},
        {"s?b/*.C", Ok, {"sub/x.c"}},
        {"empty/*.txt", Ok, {}},
        {"nodir/*.txt", no_match, {}},
        {"*/nothing.txt", no_match, {}},
        {"nodir/x/*.txt", no_match, {}},
        // "[" always makes a pattern: the literal name needs its bracket escaped.
        {"br/a[1].txt", Ok, {"br/a1.txt"}},
        {"br/a[[]1].txt", Ok, {"br/a[1].txt"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand(c.argument, c.result), c.registered) << c.argument;
    }
}

TEST_F(DiscoveryTest, SymbolicLinksRegisterWhatTheyPointToUnderTheirOwnNames) {
    make_dir("links");
    ASSERT_EQ(symlink("../a.txt", "links/file"), 0);
    ASSERT_EQ(symlink("../sub", "links/dir"), 0);
    ASSERT_EQ(symlink("../nowhere", "links/dangling"), 0);
    ASSERT_EQ(symlink("../pipe.txt", "links/pipe"), 0);  // to a system entry
    // A directory's name ends in "/": the link to one registers a directory entry.
    EXPECT_EQ(expand("links/*", Ok), (Names{"links/dir/", "links/file"}));
    EXPECT_EQ(expand("links/file", Ok), (Names{"links/file"}));
    EXPECT_EQ(expand("links/dir", Ok), (Names{"links/dir/"}));
    EXPECT_EQ(expand("links/dangling", no_match), Names{});
}

TEST_F(DiscoveryTest, ExpandPathLeavesThePathAsItWas) {
    std::string path = "deep/*/readme.txt";
    ASSERT_EQ(expand_path(registry(), path, 0), Ok);
    EXPECT_EQ(path, "deep/*/readme.txt");
    EXPECT_EQ(pending_disk_names(), (Names{"deep/inner/readme.txt"}));
}

TEST_F(DiscoveryTest, TheRootOrTheCurrentDirectoryAsADirectoryEntryEndsTheRun) {
    for (const char* argument : {"/", "./"}) {
        EXPECT_EXIT(
            (void)test::as_the_run_ends(expand_argument(registry(), argument), registry().ending),
            ::testing::ExitedWithCode(exit_status(LogicError)), "empty name without -j or -r")
            << argument;
    }
}

TEST_F(DiscoveryTest, ANameGoneFromDiskMarksTheArchiveEntriesItNames) {
    ArchiveEntry& gone = add_archive_entry("gone.txt");
    ArchiveEntry& kept = add_archive_entry("kept.txt");
    std::string name = "./gone.txt";
    EXPECT_EQ(add_name(registry(), name), Ok);
    EXPECT_EQ(gone.mark, 1);
    EXPECT_EQ(kept.mark, 0);
    std::string never = "never.txt";
    EXPECT_EQ(add_name(registry(), never), no_match);
    std::string empty;
    EXPECT_EQ(add_name(registry(), empty), no_match);
    EXPECT_TRUE(pending_list.files.empty());
}

TEST_F(DiscoveryTest, DirectorySearchesTellEmptyFromUnsearchable) {
    platform::DirSearch search;
    EXPECT_EQ(open_dir_search("", search), Ok);
    EXPECT_EQ(search.name, ".");
    EXPECT_EQ(open_dir_search("sub", search), Ok);
    EXPECT_EQ(open_dir_search("sub/", search), Ok);
    EXPECT_EQ(open_dir_search("nodir", search), no_match);
    EXPECT_EQ(open_dir_search("a.txt", search), no_match);
}

}  // namespace
}  // namespace tavro::files
