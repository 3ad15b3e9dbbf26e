// The long-name list: finding it through the typed command line, taking one line
// per new entry, and the notice when it is missing.
#include "driver/include_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "driver/run_state.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

namespace fs = std::filesystem;

// Drives the long-name list through state shared by the whole process: the recorded command line,
// include_list and the message stream. A test records a command line, lets open_include_list()
// find the list in it, draws names through next_long_name() and ends with report_include_list().
// Both SetUp and TearDown reset that state, so one test's list can't reach the next.
class IncludeListTest : public testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        reset_include_list();
        // The process id and test name keep test processes running side by side out of each
        // other's directory.
        dir_ = fs::temp_directory_path() /
               ("tavro-lfn-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        reset_include_list();
        if (message_file_ != nullptr) std::fclose(message_file_);
        reset_run_state();
        // Leaves just the program name recorded, so no list argument outlives the test.
        typed({});
        fs::remove_all(dir_);
    }

    // The command line as typed: "tavro" followed by these words.
    void typed(std::vector<std::string> words) {
        // Must come before the pointers are taken: inserting moves the strings, and earlier data()
        // pointers would no longer hold.
        words.insert(words.begin(), "tavro");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        // Ends the array as main()'s argv ends; the count passed on leaves this null out.
        argv.push_back(nullptr);
        platform::record_command_line(static_cast<int>(words.size()), argv.data());
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& content) {
        // Binary mode keeps "\r\n" and byte order marks exactly as given. The temporary stream
        // closes with the statement, so the content is on disk before the list is opened.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    // Opens the list "docs.lfn" holding content, for arguments "arc @.../docs.SFN".
    void open_list(const std::string& content) {
        write("docs.lfn", content);
        // The argument says docs.SFN, yet docs.lfn gets opened: the last three characters of the
        // name are replaced by "lfn".
        typed({"arc", "@" + path("docs.SFN")});
        open_include_list();
        ASSERT_NE(include_list.list_stream, nullptr);
    }
    // The stored names that entries derived from short_names end up with.
    std::vector<std::string> take(const std::vector<std::string>& short_names) {
        std::vector<std::string> names;
        for (const std::string& name : short_names) {
            ArchiveEntry entry;
            // All three names start out equal, so the checks below show that only stored_name
            // takes the long name.
            entry.disk_name = entry.stored_name = entry.lookup_name = name;
            next_long_name(entry);
            EXPECT_EQ(entry.disk_name, name);
            EXPECT_EQ(entry.lookup_name, name);
            names.push_back(entry.stored_name);
        }
        return names;
    }
    // What report_include_list writes on the message stream.
    std::string report() {
        if (message_file_ != nullptr) std::fclose(message_file_);
        message_file_ = std::tmpfile();
        set_message_stream(message_file_);
        report_include_list();
        // C requires a reposition between writing a stream and reading it back.
        std::rewind(message_file_);
        std::string text;
        // An int tells EOF from a byte 0xFF.
        for (int c; (c = std::getc(message_file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

    fs::path dir_;
    std::FILE* message_file_ = nullptr;
};

// The drive prefix and the line end are dropped and backslashes become slashes. The third line
// counts without a newline, and the fourth entry, past the end of the list, keeps its short name.
TEST_F(IncludeListTest, LinesBecomeStoredNamesInOrder) {
    open_list(
        "C:\\Program Files\\Read me.txt\n"
        "D:\\docs\\Annual report 2000.doc\r\n"
        "C:\\a\\b\\c\\long name\\x");
    EXPECT_EQ(include_list.list_name, path("docs.lfn"));
    EXPECT_EQ(take({"progra~1/readme.txt", "docs/annual~1.doc", "a/b/c/longna~1/x", "late.txt"}),
              (std::vector<std::string>{"Program Files/Read me.txt", "docs/Annual report 2000.doc",
                                        "a/b/c/long name/x", "late.txt"}));
    EXPECT_EQ(report(), "");
    EXPECT_EQ(include_list.list_stream, nullptr);
}

TEST_F(IncludeListTest, LinesWithoutANameKeepTheShortNameAndStayAligned) {
    // Lines two to four give no name: one is empty, one stops after "C:\" and "ab" is shorter than
    // that prefix. Each still uses up its entry, so "five" gets the fifth line.
    open_list("C:\\first\n\nC:\\\nab\r\nC:\\fifth\n");
    EXPECT_EQ(take({"one", "two", "three", "four", "five", "six"}),
              (std::vector<std::string>{"first", "two", "three", "four", "fifth", "six"}));
}

TEST_F(IncludeListTest, OverLongLineKeepsTheShortNameWithAWarningAndTheRestStayAligned) {
    std::string long_line = "C:\\" + std::string(257, 'n');  // 260 characters
    // Without the three-character prefix this leaves exactly 256, the longest name taken; the line
    // end doesn't count towards it.
    std::string just_fits = "C:\\" + std::string(256, 'f');  // 259 characters
    open_list(long_line + "\n" + just_fits + "\r\nC:\\next\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(take({"one", "two", "three"}),
              (std::vector<std::string>{"one", std::string(256, 'f'), "next"}));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
              "\tzip warning: long name longer than 256 characters, short name kept: line 1 of " +
                  path("docs.lfn") + ": one\n");
    EXPECT_TRUE(warnings_issued());
}

// Lists as Notepad, PowerShell 5 and "cmd /u" write them.
TEST_F(IncludeListTest, AByteOrderMarkTellsTheEncoding) {
    const std::string names =
        "C:\\Program Files\\Read me.txt\r\nC:\\Gr\u00FC\u00DFe\\\U0001F600.txt\r\n";
    const std::vector<std::string> expected{"Program Files/Read me.txt",
                                            "Gr\u00FC\u00DFe/\U0001F600.txt", "three"};
    // Writes the mark, then two bytes per unit: 'C' is 00 43 in big endian and 43 00 in little
    // endian. U+1F600 takes two units, so the reader has to join a surrogate pair.
    auto utf16 = [](const std::u16string& text, bool big_endian) {
        std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t unit : text) {
            const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
            bytes += big_endian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    const std::u16string text16 =
        u"C:\\Program Files\\Read me.txt\r\nC:\\Gr\u00FC\u00DFe\\\U0001F600.txt\r\n";
    for (const std::string& content :
         {"\xEF\xBB\xBF" + names, utf16(text16, false), utf16(text16, true)}) {
        // Without this the second list would be ignored, since a finished lookup is not repeated.
        reset_include_list();
        open_list(content);
        EXPECT_EQ(take({"one", "two", "three"}), expected);
    }
}

TEST_F(IncludeListTest, ListWithoutAMarkIsBytes) {
    // Code page 437's "\x81" stays the byte it is; a first byte that could begin a
    // mark is a character like any other.
    open_list("\xEF\xBB\n\xFE\n\xFF\nC:\\M\x81nchen\n");
    // The first three lines hold one or two bytes, too few for a name behind a drive prefix, so
    // their entries keep the short names.
    EXPECT_EQ(take({"one", "two", "three", "four"}),
              (std::vector<std::string>{"one", "two", "three", "M\x81nchen"}));
}

TEST_F(IncludeListTest, MissingListGivesTheNoticeOnlyAtTheEnd) {
    typed({"arc", "@" + path("docs.SFN")});
    open_include_list();
    // The lookup counts as done even though it found no file; that is what separates this case
    // from having no list argument, where report() stays empty.
    EXPECT_TRUE(include_list.lookup_done);
    EXPECT_EQ(take({"a.txt"}), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(report(), "\nTAVRO warning: file " + path("docs.lfn") +
                            " not found, long filenames disabled.\n");
    // The notice goes to the message stream and doesn't mark the run, although its text says
    // "warning".
    EXPECT_FALSE(warnings_issued());
}

TEST_F(IncludeListTest, WhatFollowsTheListArgumentBelongsToTheListName) {
    write("docs.lfn", "C:\\x\n");
    typed({"arc", "@" + path("docs.SFN"), "more"});
    open_include_list();
    // The name runs from the "@" to the end of the command line: "docs.SFN more" loses "ore" and
    // gains "lfn". The docs.lfn written above is therefore not opened.
    EXPECT_EQ(include_list.list_name, path("docs.SFN m") + "lfn");
    EXPECT_EQ(include_list.list_stream, nullptr);
}

TEST_F(IncludeListTest, NoListArgumentMeansNoLookup) {
    for (std::vector<std::string> words : {std::vector<std::string>{"arc", "a.txt"},
                                           {"arc", "a@b.txt"},
                                           {"arc", "@ab"},
                                           {"arc", "@"}}) {
        reset_include_list();
        typed(words);
        open_include_list();
        EXPECT_FALSE(include_list.lookup_done) << words[1];
        EXPECT_EQ(take({"a.txt"}), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(report(), "");
    }
}

TEST_F(IncludeListTest, OverLongListNameIsCut) {
    typed({"arc", "@" + std::string(400, 'L')});
    open_include_list();
    EXPECT_TRUE(include_list.lookup_done);
    // 400 characters come down to 256, and with "lfn" the name is 259 long.
    EXPECT_EQ(include_list.list_name, std::string(256, 'L') + "lfn");
}

TEST_F(IncludeListTest, TheListIsLookedUpOnce) {
    open_list("C:\\first\n");
    std::FILE* opened = include_list.list_stream;
    typed({"arc", "@" + path("other.SFN")});
    open_include_list();
    // The same stream pointer shows that the second command line neither reopened nor replaced the
    // list.
    EXPECT_EQ(include_list.list_stream, opened);
    EXPECT_EQ(include_list.list_name, path("docs.lfn"));
}

}  // namespace
}  // namespace tavro::driver
