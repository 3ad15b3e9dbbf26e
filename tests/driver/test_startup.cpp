// The argument list before the walk: response files, "~" environment arguments,
// ZIPOPT/ZIP insertion, word counting and the TZ settings.
#include "driver/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/run_state.h"

// POSIX leaves the declaration of this array to the program; with_environment below points it at a
// list of its own.
extern char** environ;

namespace tavro::driver {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Gives a test its own directory, so response files are real files with full names. The process id
// and the test name in the directory's name keep test programs running at the same time apart.
class ResponseFileTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tavro-startup-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes a response file and returns its full name.
    std::string file(const std::string& name, const std::string& content) {
        std::string full = (dir_ / name).string();
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the name is returned. Binary mode keeps NUL, Ctrl-Z and "\r" bytes as given, and
        // writing the same name again replaces the earlier content.
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    // Puts a program name in front, because expansion starts after argument 0, and takes it off
    // again, so that callers list just the arguments they care about.
    Arguments expand(Arguments arguments) {
        arguments.insert(arguments.begin(), "tavro");
        expand_response_files(arguments);
        arguments.erase(arguments.begin());
        return arguments;
    }

    fs::path dir_;
};

TEST_F(ResponseFileTest, ContentFormsGiveTheirArguments) {
    struct Case {
        const char* what;
        std::string content;
        Arguments expected;
    };
    // The "s" suffix matters where content holds a NUL: a plain literal would be cut at the first
    // one. "x\0\0y\0"s keeps its five bytes and gives "x", an empty argument and "y".
    const Case cases[] = {
        {"words on two lines", "a.txt b.txt\nc.txt\n", {"a.txt", "b.txt", "c.txt"}},
        {"NUL-terminated keeps the blank", "a b\0"s, {"a b"}},
        {"NUL-terminated keeps empty ones", "x\0\0y\0"s, {"x", "", "y"}},
        {"NUL-terminated is not expanded", "@elsewhere\0"s, {"@elsewhere"}},
        {"Ctrl-Z at the end is ignored", "a b\x1A", {"a", "b"}},
        {"Ctrl-Z before a NUL form", "a b\0\x1A"s, {"a b"}},
        {"only one Ctrl-Z is dropped", "a\x1A\x1A", {"a\x1A"}},
        {"empty file", "", {}},
        {"all six whitespace characters",
         "a\tb\nc\vd\fe\rf g",
         {"a", "b", "c", "d", "e", "f", "g"}},
        {"quotes group and are removed", "'a b' \"c'd\" x\"y z\"w", {"a b", "c'd", "xy zw"}},
        {"backslash before a quote",
         "e\\\"f 'g\\'h' C:\\DIR\\F.TXT",
         {"e\"f", "g'h", "C:\\DIR\\F.TXT"}},
        {"an open quote runs to the end", "a 'b c", {"a", "b c"}},
        {"an empty quoted word", "'' a", {"", "a"}},
    };
    // The file's words must land exactly between "arc" and "last". For the empty file the two
    // become neighbours, so the "@" argument itself has to vanish.
    for (const Case& c : cases) {
        std::string name = file("list", c.content);
        Arguments expected{"arc"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.push_back("last");
        EXPECT_EQ(expand({"arc", "@" + name, "last"}), expected) << c.what;
    }
}

// The inner file's words take the place of its "@" word: "x @inner y" becomes x, p, q, y, and the
// "z" typed after the outer file stays last.
TEST_F(ResponseFileTest, NestedFilesExpandInPlace) {
    std::string inner = file("inner", "p q");
    std::string outer = file("outer", "x @" + inner + " y\n");
    EXPECT_EQ(expand({"@" + outer, "z"}), (Arguments{"x", "p", "q", "y", "z"}));
}

TEST_F(ResponseFileTest, WordsNamingNoReadableFileStayAsTheyAre) {
    std::string missing = (dir_ / "missing.SFN").string();
    std::string outer = file("outer", "@" + missing + " @");
    // Three arguments become four: the missing file keeps its "@" word, the outer file yields its
    // two words unchanged, and the directory, which cannot be read as a file, stays too.
    EXPECT_EQ(expand({"@" + missing, "@" + outer, "@" + dir_.string()}),
              (Arguments{"@" + missing, "@" + missing, "@", "@" + dir_.string()}));
    // Argument 0 is the program's name and is never expanded.
    Arguments arguments{"@" + outer};
    // Called directly, since expand() would put a program name in front and move this word to
    // position 1, where it is expanded.
    expand_response_files(arguments);
    EXPECT_EQ(arguments, Arguments{"@" + outer});
}

// Files with these literal names do exist, so the quoted word is not left alone for want of a
// file: the unquoted run reads the same file and yields "expanded".
TEST_F(ResponseFileTest, QuotedPatternIsNoResponseFile) {
    for (const char* name : {"r*", "r?", "r[1]", "r...x"}) {
        std::string full = file(name, "expanded");
        std::string quoted = file("quoted", "\"@" + full + "\"");
        std::string unquoted = file("unquoted", "@" + full);
        EXPECT_EQ(expand({"@" + quoted}), Arguments{"@" + full}) << name;
        EXPECT_EQ(expand({"@" + unquoted}), Arguments{"expanded"}) << name;
    }
    // A quoted part without a pattern character does not stop the expansion.
    std::string plain = file("plain", "expanded");
    std::string quoted = file("quoted", "\"@" + plain + "\"");
    EXPECT_EQ(expand({"@" + quoted}), Arguments{"expanded"});
}

// The file names itself, so without a limit expansion would not end. Sixteen readings give one "w"
// apiece, and the seventeenth reference is left as a plain word, making 17 arguments.
TEST_F(ResponseFileTest, NestingStopsAtSixteenFiles) {
    std::string self = (dir_ / "self").string();
    file("self", "w @" + self);
    Arguments expected(16, "w");
    expected.push_back("@" + self);
    EXPECT_EQ(expand({"@" + self}), expected);
}

TEST(SplitCommandWords, FollowsTheRuntimeRules) {
    // Covers leading blanks, both kinds of quotes, an apostrophe kept inside double quotes, an
    // escaped quote that opens no group, and a line end that adds no empty word.
    EXPECT_EQ(split_command_words("  one 'two three'\t\"fo'ur\" \\\"five\r\n"),
              (Arguments{"one", "two three", "fo'ur", "\"five"}));
    EXPECT_EQ(split_command_words(" \t\n"), Arguments{});
}

TEST(CountWords, CountsRunsOfNonWhitespace) {
    EXPECT_EQ(count_words(""), 0u);
    EXPECT_EQ(count_words("a"), 1u);
    EXPECT_EQ(count_words("a b"), 2u);
    EXPECT_EQ(count_words("a\t\n\v\f\r b  "), 2u);
    // Quotes do not group here: the three runs are 'a, then b' and then @c.
    EXPECT_EQ(count_words("'a b' @c"), 3u);
}

// Sets or removes the variables for the length of a test.
class EnvironmentTest : public testing::Test {
protected:
    // Variables set in the shell that started the tests would otherwise change the results.
    void SetUp() override { clear(); }
    // The time zone tests change the run's settings and may record a warning, so both the
    // variables and the run state are put back.
    void TearDown() override {
        clear();
        reset_run_state();
    }
    static void clear() {
        for (const char* name : {"ZIPOPT", "ZIP", "TZ"}) ::unsetenv(name);
    }
    // The last argument, 1, lets setenv replace a value that is already there.
    static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

TEST_F(EnvironmentTest, InsertsTheWordsOfTheFirstNonBlankVariable) {
    struct Case {
        const char* what;
        const char* zipopt;  // nullptr: not set
        const char* zip;
        Arguments expected;
    };
    // The words go in right after the program name, before the typed arguments. When ZIPOPT has
    // words, ZIP adds nothing; when it is empty or blank, ZIP is used.
    const Case cases[] = {
        {"neither set", nullptr, nullptr, {"tavro", "arc", "f"}},
        {"both empty", "", "", {"tavro", "arc", "f"}},
        {"ZIP alone", nullptr, "a b", {"tavro", "a", "b", "arc", "f"}},
        {"blank ZIPOPT falls through", " \t ", " a\t b\n", {"tavro", "a", "b", "arc", "f"}},
        {"ZIPOPT wins", "x.zip", "y.zip", {"tavro", "x.zip", "arc", "f"}},
        {"no quoting",
         "\"q r\" @list a\\'b",
         nullptr,
         {"tavro", "\"q", "r\"", "@list", "a\\'b", "arc", "f"}},
    };
    for (const Case& c : cases) {
        // A nullptr in a case means unset, so the previous case's values must go first.
        clear();
        if (c.zipopt != nullptr) set("ZIPOPT", c.zipopt);
        if (c.zip != nullptr) set("ZIP", c.zip);
        Arguments arguments{"tavro", "arc", "f"};
        insert_environment_options(arguments, "ZIPOPT", "ZIP");
        EXPECT_EQ(arguments, c.expected) << c.what;
    }
}

TEST_F(EnvironmentTest, InsertsIntoAnEmptyCommandLine) {
    set("ZIP", "x.zip");
    // With no typed arguments, the insertion point after the program name is also the end of the
    // list.
    Arguments arguments{"tavro"};
    insert_environment_options(arguments, "ZIPOPT", "ZIP");
    EXPECT_EQ(arguments, (Arguments{"tavro", "x.zip"}));
}

TEST_F(EnvironmentTest, TimeZoneDecidesTheExtraField) {
    struct Case {
        const char* tz;  // nullptr: not set
        bool timezone_set;
    };
    for (Case c : {Case{nullptr, false}, Case{"", false}, Case{"UTC0", true},
                   Case{"CET-1CEST,M3.5.0,M10.5.0/3", true}}) {
        // Both flags checked below live in the global run settings, so a "true" from one case
        // would carry over into the next.
        reset_run_state();
        clear();
        if (c.tz != nullptr) set("TZ", c.tz);
        testing::internal::CaptureStderr();
        init_time_zone_settings();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(run_settings.timezone_set, c.timezone_set) << (c.tz ? c.tz : "unset");
        EXPECT_EQ(run_settings.extra_fields_on, c.timezone_set) << (c.tz ? c.tz : "unset");
    }
}

TEST_F(EnvironmentTest, ATimeZoneThatIsNotHonouredIsNamedInAWarning) {
    // A zone file's name is the C library's to honour, where it has the file.
    set("TZ", "Nowhere/Atlantis");
    testing::internal::CaptureStderr();
    init_time_zone_settings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tzip warning: TZ not understood, local times are UTC: Nowhere/Atlantis\n");
    EXPECT_TRUE(warnings_issued());
    // The warning does not undo the setting: a TZ that is not understood still counts as set.
    EXPECT_TRUE(run_settings.timezone_set);
    // Not every system has the zone files installed, so this half runs just where the file can be
    // read.
    if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0) {
        // Clears the warning recorded above; otherwise warnings_issued() would still be true for
        // the good zone.
        reset_run_state();
        set("TZ", "Europe/Berlin");
        testing::internal::CaptureStderr();
        init_time_zone_settings();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(warnings_issued());
    }
}

// Runs take_tilde_arguments on an environment of our own.
Arguments with_environment(std::vector<const char*> entries, Arguments arguments) {
    // Readers of environ find its end by a null pointer, so the list needs one, even when it is
    // otherwise empty.
    entries.push_back(nullptr);
    char** saved = environ;
    // The cast drops const because environ is a char**; the entries are string literals, so
    // nothing may write through them during the call.
    environ = const_cast<char**>(entries.data());
    take_tilde_arguments(arguments);
    // Must come before the return: entries is destroyed with this function, and environ would be
    // left pointing into freed memory.
    environ = saved;
    return arguments;
}

TEST(TakeTildeArguments, LeadingTildeEntriesReplaceTheArguments) {
    const Arguments typed{"tavro", "typed.zip", "typed.txt"};
    // The run is the first four entries, and "~" alone gives an empty argument. PATH ends it, so
    // "~late" is not taken. The result replaces the typed list entirely, program name included.
    EXPECT_EQ(with_environment({"~prog", "~arc.zip", "~a file", "~", "PATH=/bin", "~late"}, typed),
              (Arguments{"prog", "arc.zip", "a file", ""}));
    EXPECT_EQ(with_environment({"PATH=/bin", "HOME=/"}, typed), typed);
    // Only a leading run counts: a "~" entry further down carries nothing.
    EXPECT_EQ(with_environment({"PATH=/bin", "~arc.zip"}, typed), typed);
    EXPECT_EQ(with_environment({}, typed), typed);
}

TEST(WholeSecondsTest, TakesDigitsWithALeadingMinusWithinSixtyFourBits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The range is not symmetric: 9223372036854775808 is refused, yet the same digits with a minus
    // are INT64_MIN and accepted. Leading zeros stay decimal, and blanks around the number are
    // refused, not trimmed.
    const Case cases[] = {
        {"0", 0},
        {"1700000000", 1700000000},
        {"-5", -5},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+5", std::nullopt},
        {"--5", std::nullopt},
        {"5-", std::nullopt},
        {"1.5", std::nullopt},
        {"1e9", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(whole_seconds(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tavro::driver
