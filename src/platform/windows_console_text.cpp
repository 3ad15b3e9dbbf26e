// The program's messages as a console shows them. The messages are bytes: names
// in UTF-8 as they are inside the program, names from old archives in whatever
// their makers wrote, most often code page 437, and the banner's box characters
// in code page 437 itself. A console takes UTF-16: a line that is valid UTF-8
// shows its characters, and any other line shows each byte as the character
// that code page 437 gives it, as a DOS screen would. The choice is the line's,
// not each byte's: code page 437's "\xC4\xBF" (a rule and its corner) is valid
// UTF-8 too.
#include <array>
#include <cstdint>

#include "platform/windows_support.h"

namespace tavro::platform::windows {
namespace {

// Code page 437's characters for the bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> cp437_high_half = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// The length of the valid UTF-8 sequence at text[at] and its code point; 0 when
// the bytes there are no such sequence (a stray continuation byte, an overlong
// form, a surrogate, past U+10FFFF, or cut off by the end).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t* code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    char32_t value;
    char32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code_point = value;
    return length;
}

bool is_valid_utf8(std::string_view text) {
    char32_t code_point = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = utf8_sequence(text, at, &code_point);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace

std::wstring console_text(std::string_view text) {
    std::wstring shown;
    shown.reserve(text.size() + text.size() / 16);
    for (std::size_t line_start = 0; line_start < text.size();) {
        std::size_t line_end = text.find('\n', line_start);
        line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end;
        const bool utf8 = is_valid_utf8(line);
        for (std::size_t at = 0; at < line.size();) {
            const unsigned char c = static_cast<unsigned char>(line[at]);
            char32_t code_point = 0;
            if (c < 0x80) {
                // Lines end as the runtime's text mode ends them.
                if (c == '\n') shown += L'\r';
                shown += static_cast<wchar_t>(c);
                ++at;
            } else if (!utf8) {
                shown += static_cast<wchar_t>(cp437_high_half[c - 0x80]);
                ++at;
            } else {
                at += utf8_sequence(line, at, &code_point);
                if (code_point >= 0x10000) {
                    shown += static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
                    shown += static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
                } else {
                    shown += static_cast<wchar_t>(code_point);
                }
            }
        }
    }
    return shown;
}

}  // namespace tavro::platform::windows
