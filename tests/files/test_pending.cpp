// Registering names, marking old entries, skipping the archive itself, and the
// duplicate check with its merging and its three warnings.
#include "files/pending.h"

#include <gtest/gtest.h>

#include "archive/run_ending.h"
#include "driver/run_state.h"
#include "scratch.h"

namespace tavro::files {
namespace {

using PendingTest = testing_support::ScratchTest;
using Names = std::vector<std::string>;

// The disk name stays as given, since the file is opened by it, while the stored name loses the
// leading "./". Registration order is kept, and directories and standard input go into the same
// list as files.
TEST_F(PendingTest, NewNamesAreAppendedInRegistrationOrderWithTheirThreeNames) {
    ASSERT_EQ(register_name(registry(), "./src/Main.c", false), Ok);
    ASSERT_EQ(register_name(registry(), "doc/", true), Ok);
    ASSERT_EQ(register_name(registry(), "-", false), Ok);
    ASSERT_EQ(pending_list.count(), 3u);
    const PendingFile& first = pending_list.files.front();
    EXPECT_EQ(first.disk_name, "./src/Main.c");
    EXPECT_EQ(first.stored_name, "src/Main.c");
    EXPECT_EQ(first.lookup_name, "src/Main.c");
    EXPECT_TRUE(first.dos_flag);
    EXPECT_EQ(pending_disk_names(), (Names{"./src/Main.c", "doc/", "-"}));
}

// A name that matches an entry marks it and adds nothing to the pending list. The second
// registration matches the same entry: the mark stays 1 and the disk name becomes the later one,
// "Docs/Readme.txt". The reference to the first entry is used after the second is added, so adding
// must not move entries.
TEST_F(PendingTest, ANameAlreadyInTheArchiveMarksThatEntryInstead) {
    ArchiveEntry& entry = add_archive_entry("Docs/Readme.txt");
    ArchiveEntry& other = add_archive_entry("other.txt");
    ASSERT_EQ(register_name(registry(), "./Docs/Readme.txt", false), Ok);
    ASSERT_EQ(register_name(registry(), "Docs/Readme.txt", false), Ok);
    EXPECT_EQ(pending_list.count(), 0u);
    EXPECT_EQ(entry.mark, 1);
    EXPECT_EQ(entry.disk_name, "Docs/Readme.txt");
    EXPECT_EQ(entry.stored_name, "Docs/Readme.txt");
    EXPECT_TRUE(entry.dos_flag);
    EXPECT_EQ(other.mark, 0);
}

TEST_F(PendingTest, ANameOfAnotherCaseTakesOnlyAnEntryNoNameOfItsOwnTook) {
    ArchiveEntry& dos = add_archive_entry("README.TXT");
    ArchiveEntry& upper = add_archive_entry("README");
    ArchiveEntry& lower = add_archive_entry("readme");
    for (const char* name :
         {"./readme.txt", "Readme.txt", "readme.txt", "readme", "README", "Readme"}) {
        ASSERT_EQ(register_name(registry(), name, false), Ok);
    }
    // This pass has to wait until all names are registered, so that exact matches come first:
    // "readme" and "README" have taken their own entries by now. Run earlier, it could give one of
    // them to a name that differs in case.
    take_entries_of_other_case(pending_list, old_entries());
    // The first of one name takes README.TXT and a second file of that name too;
    // Readme.txt and Readme find no entry left and are new.
    EXPECT_EQ(dos.mark, 1);
    EXPECT_EQ(dos.disk_name, "readme.txt");
    // The entry keeps the archive's spelling; only the disk name, by which the file is read, comes
    // from the new registration.
    EXPECT_EQ(dos.stored_name, "README.TXT");
    EXPECT_EQ(upper.disk_name, "README");
    EXPECT_EQ(lower.disk_name, "readme");
    EXPECT_EQ(pending_disk_names(), (Names{"Readme.txt", "Readme"}));
}

TEST_F(PendingTest, TheArchiveFileItselfIsNeverRegistered) {
    write_file("arc.zip", "PK");
    write_file("twin.zip", "PK");  // same contents, another file
    run_state.archive_name = "arc.zip";
    // The name is spelled differently from archive_name, yet it is the same file. Skipping it is
    // no error, so the result is Ok.
    ASSERT_EQ(register_name(registry(), "./arc.zip", false), Ok);
    ASSERT_EQ(register_name(registry(), "twin.zip", false), Ok);
    EXPECT_EQ(pending_disk_names(), (Names{"twin.zip"}));

    // Written to standard output there is no archive file to compare with.
    reset_run_state();
    fresh_registry();
    run_state.archive_name = "-";
    ASSERT_EQ(register_name(registry(), "arc.zip", false), Ok);
    EXPECT_EQ(pending_disk_names(), (Names{"arc.zip"}));
}

// Nothing is left of these names once the root, the "./", the drive or the host and share are
// taken off. Each name is tried in a child process, because the run ends there. The message is
// matched as a regular expression, hence the escaped parentheses.
TEST_F(PendingTest, AnEmptyStoredNameEndsTheRunAsALogicError) {
    for (const char* name : {"/", "./", "C:", "//host/share/"}) {
        EXPECT_EXIT(
            (void)test::as_the_run_ends(register_name(registry(), name, true), registry().ending),
            ::testing::ExitedWithCode(exit_status(LogicError)),
            "Internal logic error \\(empty name without -j or -r\\)")
            << name;
    }
}

TEST_F(PendingTest, DropPendingUnlinksOneRecordAndReturnsTheNext) {
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(register_name(registry(), name, false), Ok);
    auto second = std::next(pending_list.files.begin());
    // From a, b, c this removes b and returns c. The next call removes c, the last record, and so
    // returns the end.
    EXPECT_EQ(drop_pending(pending_list, second)->disk_name, "c");
    EXPECT_EQ(drop_pending(pending_list, std::next(pending_list.files.begin())),
              pending_list.files.end());
    EXPECT_EQ(pending_disk_names(), (Names{"a"}));
}

// Records removed from the middle are skipped; those at the front are released, and
// the records behind them keep their places, with iterators to them still valid.
TEST_F(PendingTest, RemovedRecordsAreSkippedAndTheOthersStayWhereTheyAre) {
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(register_name(registry(), "f" + std::to_string(i), false), Ok);
    }
    auto& files = pending_list.files;
    std::vector<PendingFile*> kept;
    for (auto file = files.begin(); file != files.end();) {
        const int number = std::stoi(std::string(file->disk_name).substr(1));
        // Of f0 to f99 this removes f1, f4 and so on up to f97, which is 33 records, and leaves
        // 67. Continuing from the returned iterator is what makes removal during the walk
        // possible.
        if (number % 3 == 1) {
            file = drop_pending(pending_list, file);
        } else {
            // The address of the record is kept, not a copy, so that the loop below can prove that
            // no record moved.
            kept.push_back(&*file++);
        }
    }
    ASSERT_EQ(pending_list.count(), kept.size());
    // The front goes record by record, as the packing pass takes them.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(&files.front(), kept[i]);
        const auto next = drop_pending(pending_list, files.begin());
        if (i + 1 < kept.size())
            EXPECT_EQ(&*next, kept[i + 1]);
        else
            EXPECT_EQ(next, files.end());
    }
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(files.begin(), files.end());
}

TEST_F(PendingTest, ExactRepeatsMergeSilentlyKeepingTheFirstRegistration) {
    EXPECT_EQ(check_duplicates(pending_list), Ok);  // empty list
    for (const char* name : {"x.txt", "b.txt", "x.txt", "a.txt", "x.txt", "b.txt"}) {
        ASSERT_EQ(register_name(registry(), name, false), Ok);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check_duplicates(pending_list), Ok);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(warnings_issued());
    // The result follows the first registration of each name and is not sorted: a.txt stays behind
    // b.txt. Three of the six records are gone.
    EXPECT_EQ(pending_disk_names(), (Names{"x.txt", "b.txt", "a.txt"}));
}

// Two different disk names for one stored name are a clash, unlike a plain repeat, since the
// archive could hold only one of the files under that name. The check reports it and returns
// BadArguments but removes neither record. In the second case four records become three, because
// only the repeated "a" is merged.
TEST_F(PendingTest, TwoDiskNamesForOneStoredNameGiveThreeWarningsAnd16) {
    struct Case {
        Names disk_names;
        bool long_names;
        std::string first, second, stored;
        std::size_t kept;  // records left: only the exact repeat is dropped
    };
    const Case cases[] = {
        {{"x.txt", "./x.txt"}, true, "./x.txt", "x.txt", "x.txt", 2},
        // A repeat merges first; the clash of the remaining two is still found.
        {{"a", "x.txt", "a", "./x.txt"}, true, "./x.txt", "x.txt", "x.txt", 3},
        {{"Readme.TXT", "README.txt"}, false, "README.txt", "Readme.TXT", "readme.txt", 2},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh state, or the records and the warning flag of the previous
        // one would count here too.
        reset_run_state();
        if (c.long_names) {
            unsetenv("LFN");
        } else {
            // With LFN set to "n" the stored names are folded to lower case, so Readme.TXT and
            // README.txt both become readme.txt and clash. The variable is set before
            // registration, where the stored name is made.
            setenv("LFN", "n", 1);
        }
        for (const auto& name : c.disk_names) ASSERT_EQ(register_name(registry(), name, false), Ok);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(check_duplicates(pending_list), BadArguments);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "\tzip warning:   first full name: " + c.first +
                      "\n\tzip warning:  second full name: " + c.second +
                      "\n\tzip warning: name in zip file repeated: " + c.stored + "\n");
        EXPECT_TRUE(warnings_issued());
        EXPECT_EQ(pending_list.count(), c.kept);
    }
}

}  // namespace
}  // namespace tavro::files
