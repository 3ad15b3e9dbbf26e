// Results keep their kinds apart: a code is no int, a result of its own is no code,
// and the exit status of a code is its number in the table.
#include <gtest/gtest.h>

#include <type_traits>

#include "base/errors.h"

namespace tavro {
namespace {

// What the compiler refuses is the point: no int passes for a code, no code for an
// int, and neither no_match nor ends_the_run reaches fatal(), which takes a code.
static_assert(!std::is_convertible_v<int, ZipError>);
static_assert(!std::is_convertible_v<ZipError, int>);
static_assert(!std::is_convertible_v<Result, ZipError>);
static_assert(!std::is_convertible_v<Result, int>);
static_assert(!std::is_invocable_v<void (*)(ZipError, const char*), Result, const char*>);
static_assert(std::is_convertible_v<ZipError, Result>);

TEST(ResultsTest, ExitStatusesAreTheTableNumbers) {
    const std::pair<ZipError, int> table[] = {
        {Ok, 0},
        {UnexpectedEnd, 2},
        {BadStructure, 3},
        {OutOfMemory, 4},
        {LogicError, 5},
        {EntryTooBig, 6},
        {BadComment, 7},
        {TestFailed, 8},
        {Interrupted, 9},
        {TempFailure, 10},
        {ReadFailure, 11},
        {NothingToDo, 12},
        {MissingArchive, 13},
        {WriteFailure, 14},
        {CreateFailure, 15},
        {BadArguments, 16},
        {OpenFailure, 18},
    };
    for (const auto& [code, status] : table) EXPECT_EQ(exit_status(code), status);
}

TEST(ResultsTest, AResultIsACodeOrOneOfItsOwn) {
    const Result failed = OpenFailure;
    EXPECT_TRUE(failed.is_code());
    EXPECT_EQ(failed.code(), OpenFailure);
    EXPECT_EQ(failed, OpenFailure);
    EXPECT_NE(failed, no_match);
    EXPECT_FALSE(no_match.is_code());
    EXPECT_FALSE(ends_the_run.is_code());
    EXPECT_NE(no_match, ends_the_run);
    EXPECT_NE(no_match, Ok);
}

TEST(ResultsTest, AResultOfItsOwnTakenForACodeIsALogicError) {
    for (Result own : {no_match, ends_the_run}) {
        EXPECT_EXIT((void)own.code(), testing::ExitedWithCode(exit_status(LogicError)),
                    "zip error: Internal logic error \\(a result of its own taken for a code\\)");
    }
}

TEST(ResultsTest, AnEndingCarriesItsCodeToFatal) {
    RunEnding ending;
    EXPECT_EQ(end_run(ending, BadArguments, "no such option: q"), ends_the_run);
    EXPECT_EQ(ending.code, BadArguments);
    EXPECT_EXIT(fatal(ending), testing::ExitedWithCode(exit_status(BadArguments)),
                "zip error: Invalid command arguments \\(no such option: q\\)");
}

}  // namespace
}  // namespace tavro
