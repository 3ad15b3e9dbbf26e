// The banner, the usage line and the version screen, all on standard output.
#include "driver/screens.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

constexpr int banner_text_chars = 64;
// The product and its version open the banner line; our notice follows.
constexpr std::string_view banner_text =
    " TAVRO v1.0 - ZIP archiver with long-name companion lists";
static_assert(banner_text.size() <= banner_text_chars, "the banner line is 64 characters wide");

// The box-drawing characters of code page 437 that the banner uses.
constexpr unsigned char box_down_right = 0xDA;
constexpr unsigned char box_horizontal = 0xC4;
constexpr unsigned char box_down_left = 0xBF;
constexpr unsigned char box_vertical = 0xB3;
constexpr unsigned char box_up_right = 0xC0;
constexpr unsigned char box_up_left = 0xD9;

// The same characters in UTF-8, for terminals that do not speak code page 437.
const char* utf8_of(unsigned char cp437) {
    switch (cp437) {
        case box_down_right:
            return "\u250C";
        case box_horizontal:
            return "\u2500";
        case box_down_left:
            return "\u2510";
        case box_vertical:
            return "\u2502";
        case box_up_right:
            return "\u2514";
        case box_up_left:
            return "\u2518";
        default:
            return nullptr;
    }
}

void add_cp437(std::string& text, unsigned char c, bool utf8) {
    const char* translated = utf8 ? utf8_of(c) : nullptr;
    if (translated != nullptr)
        text += translated;
    else
        text += static_cast<char>(c);
}

void add_box_rule(std::string& text, unsigned char left, unsigned char right, bool utf8) {
    add_cp437(text, left, utf8);
    for (int i = 0; i < banner_text_chars; ++i) add_cp437(text, box_horizontal, utf8);
    add_cp437(text, right, utf8);
    text += '\n';
}

// What the version screen says about the program; the formats of its lines pick
// what they need from these three.
constexpr const char* program_name = "TAVRO";
constexpr const char* program_version = "1.0";
constexpr const char* release_date = "4 December 2000";

// Each of these receives the text "zip"; only the second uses it.
constexpr const char* notice_formats[] = {
    "TAVRO is written and maintained by the TAVRO developers.\n",
    "The licence terms of this %s program come with its sources.\n",
};

// Each of these receives the name, the version and the release date.
constexpr const char* about_formats[] = {
    "This is %s %s (%s), by the TAVRO developers.\n",
    "Report problems to whoever gave you this copy of %s, with the command line\n",
    "that was typed and the messages that %s %s showed.\n",
    "\n",
    "%s is handed on together with its sources; releases after %s (%s)\n",
    "come the same way as this one did.\n",
    "\n",
};

#define TAVRO_STRINGIFY_(x) #x
#define TAVRO_STRINGIFY(x) TAVRO_STRINGIFY_(x)

// The toolchain, from its own predefined macros.
#if defined(__clang__)
constexpr const char* toolchain = "clang " TAVRO_STRINGIFY(__clang_major__) "." TAVRO_STRINGIFY(
    __clang_minor__) "." TAVRO_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* toolchain = "gcc " TAVRO_STRINGIFY(__GNUC__) "." TAVRO_STRINGIFY(
    __GNUC_MINOR__) "." TAVRO_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
constexpr const char* toolchain = "an unnamed C++ compiler";
#endif

constexpr const char* toolchain_release = " (C++20)";

constexpr const char* compile_options[] = {"ASM_CRC", "ASMV", "USE_EF_UT_TIME"};
constexpr const char* shown_variables[] = {"ZIP", "ZIPOPT", "TMPDIR"};

}  // namespace

void show_banner() {
    // The whole box in one piece: a console shows it in one call.
    const bool utf8 = platform::terminal_is_utf8();
    std::string box;
    add_box_rule(box, box_down_right, box_down_left, utf8);
    add_cp437(box, box_vertical, utf8);
    box += banner_text;
    box.append(banner_text_chars - banner_text.size(), ' ');
    add_cp437(box, box_vertical, utf8);
    box += '\n';
    add_box_rule(box, box_up_right, box_up_left, utf8);
    box += '\n';
    put_message(stdout, box);
}

void show_usage() {
    put_message(stdout, "Usage: TAVRO filename.zip @<Includelist>.SFN\n");
}

void show_build_line() {
    print_message(stdout, "Compiled with %s%s for %s%s%s%s.\n\n", toolchain, toolchain_release,
                  "\nMS-DOS", " (32-bit)", " on ", "Dec  4 2000");
}

void show_version() {
    for (const char* format : notice_formats) print_message(stdout, format, "zip");
    for (const char* format : about_formats)
        print_message(stdout, format, program_name, program_version, release_date);
    show_build_line();

    put_message(stdout, "Zip special compilation options:\n");
    for (const char* option : compile_options) print_message(stdout, "\t%s\n", option);

    put_message(stdout, "\nZip environment options:\n");
    for (const char* name : shown_variables) {
        const char* value = platform::get_env(name);
        print_message(stdout, "%16s:  %s\n", name,
                      value != nullptr && *value != '\0' ? value : "[none]");
    }
}

}  // namespace tavro::driver
