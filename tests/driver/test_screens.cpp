// The screens as bytes on standard output: the box, the usage line and the version
// screen with the environment variables.
#include "driver/screens.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tavro::driver {
namespace {

// Captures what the driver's show functions print and compares it with the expected screens. Each
// test hands a function to captured, which returns the output as one string; lines_of then cuts it
// up where a line's position matters. The final newline of a text yields no extra element here, so
// an empty last element means the output ended in a blank line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

template <typename Show>
std::string captured(Show show) {
    // Show functions write to the process's standard output, so the capture has to begin before
    // the call, and buffered text is flushed before the result is read.
    testing::internal::CaptureStdout();
    show();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(Screens, BannerIsABoxSixtySixCharactersWide) {
    // The same box has two encodings: a border character is one byte in code page 437 and three in
    // UTF-8. The width is therefore counted in characters: a corner, 64 horizontals and a corner
    // make 66.
    bool utf8 = platform::terminal_is_utf8();
    std::string horizontal = utf8 ? "\u2500" : "\xC4";
    auto rule = [&](const char* left_cp437, const char* left_utf8, const char* right_cp437,
                    const char* right_utf8) {
        std::string line = utf8 ? left_utf8 : left_cp437;
        for (int i = 0; i < 64; ++i) line += horizontal;
        return line + (utf8 ? right_utf8 : right_cp437);
    };
    std::string vertical = utf8 ? "\u2502" : "\xB3";

    std::vector<std::string> lines = lines_of(captured(show_banner));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], rule("\xDA", "\u250C", "\xBF", "\u2510"));
    EXPECT_EQ(lines[2], rule("\xC0", "\u2514", "\xD9", "\u2518"));
    EXPECT_EQ(lines[3], "");
    ASSERT_TRUE(lines[1].starts_with(vertical) && lines[1].ends_with(vertical));
    // Strips one border from each end by its byte length, 3 or 1, so the 64 that follows counts
    // only the text between them.
    std::string text = lines[1].substr(vertical.size(), lines[1].size() - 2 * vertical.size());
    EXPECT_EQ(text.size(), 64u);
    EXPECT_TRUE(text.starts_with(" TAVRO v1.0")) << text;
}

TEST(Screens, UsageLine) {
    EXPECT_EQ(captured(show_usage), "Usage: TAVRO filename.zip @<Includelist>.SFN\n");
}

TEST(Screens, VersionScreenInItsOrder) {
    ::unsetenv("ZIP");
    ::setenv("ZIPOPT", "", 1);
    ::setenv("TMPDIR", "  /var/tmp x", 1);
    std::string screen = captured(show_version);
    ::unsetenv("ZIPOPT");
    ::unsetenv("TMPDIR");

    std::vector<std::string> lines = lines_of(screen);
    // Two notice lines and seven lines about the program, the fourth and seventh empty.
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[8], "");
    for (int i : {0, 1, 2, 3, 4, 6, 7}) EXPECT_NE(lines[i], "") << i;
    EXPECT_TRUE(lines[9].starts_with("Compiled with ")) << lines[9];
    // An unset ZIP and an empty ZIPOPT both read [none]. TMPDIR keeps its own two leading blanks
    // after the two that follow each colon, hence four in a row.
    EXPECT_NE(screen.find(" for \nMS-DOS (32-bit) on Dec  4 2000.\n\n"
                          "Zip special compilation options:\n"
                          "\tASM_CRC\n\tASMV\n\tUSE_EF_UT_TIME\n"
                          "\nZip environment options:\n"
                          "             ZIP:  [none]\n"
                          "          ZIPOPT:  [none]\n"
                          "          TMPDIR:    /var/tmp x\n"),
              std::string::npos)
        << screen;
    EXPECT_TRUE(screen.ends_with("TMPDIR:    /var/tmp x\n"));
    // The texts of our own hold no address of any kind.
    for (const char* address : {"@", "http", "www.", "://"})
        EXPECT_EQ(screen.find(address), std::string::npos) << address;
}

}  // namespace
}  // namespace tavro::driver
