// Warnings and fatal errors, observed from a child process: their exact lines, the
// exit status and the removal of the temporary file.
#include "driver/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "driver/run_state.h"

namespace tavro::driver {
namespace {

namespace fs = std::filesystem;

// The run state is process-wide, so it is reset on both sides of each test. EXPECT_EXIT runs its
// statement in a child process: what the child sets in the run state never comes back to the test,
// while files it makes or removes do show, which is why the tests look at the disk afterwards.
class ErrorsTest : public testing::Test {
protected:
    void SetUp() override { reset_run_state(); }
    void TearDown() override { reset_run_state(); }
};

TEST_F(ErrorsTest, MessagesFollowTheCodeTable) {
    EXPECT_STREQ(zip_error_message(Ok), "");
    // The numbers without a name have the table's empty entries.
    EXPECT_STREQ(zip_error_message(static_cast<ZipError>(1)), "");
    EXPECT_STREQ(zip_error_message(UnexpectedEnd), "Unexpected end of zip file");
    EXPECT_STREQ(zip_error_message(NothingToDo), "Nothing to do!");
    EXPECT_STREQ(zip_error_message(static_cast<ZipError>(17)), "");
    EXPECT_STREQ(zip_error_message(OpenFailure), "File not found or no read permission");
    for (ZipError code : {TempFailure, ReadFailure, WriteFailure, CreateFailure, OpenFailure})
        EXPECT_TRUE(is_io_code(code)) << exit_status(code);
    for (ZipError code : {UnexpectedEnd, BadStructure, OutOfMemory, LogicError, Interrupted,
                          NothingToDo, MissingArchive, BadArguments})
        EXPECT_FALSE(is_io_code(code)) << exit_status(code);
}

TEST_F(ErrorsTest, WarnPrintsTheLineAndMarksTheRun) {
    testing::internal::CaptureStderr();
    warn("name not matched: ", "x.txt");
    warn("zip file empty", "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tzip warning: name not matched: x.txt\n\tzip warning: zip file empty\n");
    EXPECT_TRUE(warnings_issued());
    EXPECT_EQ(finish_run(Ok), OpenFailure);
}

TEST_F(ErrorsTest, FinishRunPassesTheStatusWithoutWarnings) {
    EXPECT_EQ(finish_run(Ok), Ok);
    EXPECT_EQ(finish_run(OpenFailure), OpenFailure);
}

TEST_F(ErrorsTest, FatalPrintsTheErrorLineAndExitsWithTheCode) {
    EXPECT_EXIT(fatal(NothingToDo, "arc.zip"), testing::ExitedWithCode(exit_status(NothingToDo)),
                "^\nzip error: Nothing to do! \\(arc.zip\\)\n$");
}

TEST_F(ErrorsTest, FatalOnAnInputOutputCodePrintsTheSystemTextFirst) {
    EXPECT_EXIT(
        {
            errno = ENOENT;
            fatal(TempFailure, "ziABCDEF");
        },
        testing::ExitedWithCode(exit_status(TempFailure)),
        "^zip I/O error: " + std::string(std::strerror(ENOENT)) +
            "\n\nzip error: Temporary file failure \\(ziABCDEF\\)\n$");
}

TEST_F(ErrorsTest, FatalWithoutDetailPrintsNothing) {
    EXPECT_EXIT(fatal(BadArguments, nullptr), testing::ExitedWithCode(exit_status(BadArguments)),
                "^$");
}

TEST_F(ErrorsTest, FailLogicIsAnInternalLogicError) {
    EXPECT_EXIT(fail_logic("block vanished"), testing::ExitedWithCode(exit_status(LogicError)),
                "zip error: Internal logic error \\(block vanished\\)");
}

TEST_F(ErrorsTest, FatalRemovesTheTemporaryFileAndClosesTheOutput) {
    fs::path temp = fs::temp_directory_path() / "ziFATAL1";
    EXPECT_EXIT(
        {
            std::FILE* output = std::fopen(temp.c_str(), "wb");
            std::fputs("partial archive", output);
            run_state.output = output;
            set_temp_name(temp.string());
            fatal(WriteFailure, "write error on zip file");
        },
        testing::ExitedWithCode(exit_status(WriteFailure)), "Output file write failure");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ErrorsTest, FatalInStandardOutputModeRemovesNothing) {
    fs::path keep = fs::temp_directory_path() / "-";
    EXPECT_EXIT(
        {
            fs::current_path(keep.parent_path());
            std::ofstream("-") << "not ours";
            set_temp_name("-");
            fatal(WriteFailure, "x");
        },
        testing::ExitedWithCode(exit_status(WriteFailure)), "");
    EXPECT_TRUE(fs::exists(keep));
    fs::remove(keep);
}

// Calling first_entry_into_fatal by hand puts the child in the state of a fatal error already
// under way with status Ok. The second call then ends with that 0, not with NothingToDo, and
// prints nothing.
TEST_F(ErrorsTest, FatalEnteredAgainEndsAtOnceWithZero) {
    EXPECT_EXIT(
        {
            first_entry_into_fatal(Ok);
            fatal(NothingToDo, "again");
        },
        testing::ExitedWithCode(0), "^$");
}

// A signal while fatal() reports its error, or a fatal error in its cleanup: the run
// ends with the first entry's status, and the temporary file that the first entry
// had not come to yet is removed all the same.
TEST_F(ErrorsTest, SecondEntryEndsWithTheFirstStatusAndRemovesTheFile) {
    struct Case {
        const char* label;
        void (*enter_again)();
    };
    const Case cases[] = {
        {"fatal", [] { fatal(NothingToDo, "again"); }},
        {"interrupt", [] { on_interrupt(SIGTERM); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path temp = fs::temp_directory_path() / "ziAGAIN1";
        EXPECT_EXIT(
            {
                std::ofstream(temp) << "partial";
                set_temp_name(temp.string());
                first_entry_into_fatal(BadStructure);
                c.enter_again();
            },
            testing::ExitedWithCode(exit_status(BadStructure)), "^$");
        EXPECT_FALSE(fs::exists(temp));
    }
}

// On Windows the interrupt handler runs on a thread of its own: of threads that
// enter the ending at once exactly one is first, and the run ends with its status.
TEST_F(ErrorsTest, OnlyOneOfConcurrentEntriesIsTheFirst) {
    constexpr ZipError statuses[] = {BadStructure, OutOfMemory, LogicError, Interrupted};
    for (int round = 0; round < 200; ++round) {
        reset_run_state();
        std::atomic<bool> go{false};
        std::atomic<int> first_status{-1};
        std::atomic<int> firsts{0};
        std::vector<std::thread> entering;
        for (ZipError status : statuses) {
            entering.emplace_back([&, status] {
                while (!go.load(std::memory_order_acquire)) {
                }
                if (first_entry_into_fatal(status)) {
                    firsts.fetch_add(1);
                    first_status.store(exit_status(status));
                }
            });
        }
        go.store(true, std::memory_order_release);
        for (auto& thread : entering) thread.join();
        ASSERT_EQ(firsts.load(), 1) << "round " << round;
        // A later entry ends with the first one's status (checked in a few rounds).
        if (round < 3) {
            EXPECT_EXIT(end_again(), testing::ExitedWithCode(first_status.load()), "^$");
        }
    }
}

TEST_F(ErrorsTest, InterruptRemovesTheTemporaryFileAndExitsWithNine) {
    fs::path temp = fs::temp_directory_path() / "ziSIGNL1";
    EXPECT_EXIT(
        {
            std::ofstream(temp) << "partial";
            set_temp_name(temp.string());
            on_interrupt(SIGINT);
        },
        testing::ExitedWithCode(exit_status(Interrupted)),
        "^\nzip error: Interrupted \\(aborting\\)\n$");
    EXPECT_FALSE(fs::exists(temp));
}

// Once the new archive is in place the run has done its work: a late signal ends
// it with the status its normal end would give, and says nothing of an abort.
TEST_F(ErrorsTest, InterruptAfterTheRunIsSettledEndsWithTheSettledStatus) {
    EXPECT_EXIT(
        {
            settle_run(Ok);
            on_interrupt(SIGINT);
        },
        testing::ExitedWithCode(exit_status(Ok)), "^$");
    EXPECT_EXIT(
        {
            warn("a file was left out", "");
            settle_run(Ok);
            on_interrupt(SIGTERM);
        },
        testing::ExitedWithCode(exit_status(OpenFailure)),
        "^\tzip warning: a file was left out\n$");
}

// Each list gets one element first, so that an empty list afterwards is the work of release_lists.
// It returns to its caller, so no child process is needed.
TEST_F(ErrorsTest, ReleaseListsEmptiesEveryList) {
    archive_state.entries.push_back(std::make_unique<ArchiveEntry>());
    archive_state.new_records.append(NameText("a"), central_header_bytes);
    pending_list.files.push_back(PendingFile{"a", "a", "a", true});
    pattern_list.push_back("list.txt");
    release_lists();
    EXPECT_EQ(archive_state.entry_count(), 0u);
    EXPECT_EQ(pending_list.count(), 0u);
    EXPECT_TRUE(pattern_list.empty());
}

}  // namespace
}  // namespace tavro::driver
