// Disk name -> stored name -> lookup name.
#include "files/names.h"

#include <cstdint>

#include "platform/platform.h"

namespace tavro::files {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Where the stored part of a disk name begins: after a drive prefix ("C:"), after
// the host and share of a network name ("//host/share/"), after leading separators
// and leading "./" prefixes. A leading "../" is kept: it names another place.
std::size_t stored_part_start(std::string_view name) {
    std::size_t start = name.size() >= 2 && name[1] == ':' ? 2 : 0;

    const bool network =
        name.size() > 2 && name[0] == name[1] && is_separator(name[0]) && !is_separator(name[2]);
    if (network) {
        std::size_t at = 2;
        while (at < name.size() && !is_separator(name[at])) ++at;  // host
        if (at < name.size()) {
            ++at;
            while (at < name.size() && !is_separator(name[at])) ++at;  // share
            // "//host/share" alone keeps host and share: they are all there is.
            if (at < name.size()) start = at + 1;
        }
    }

    while (start < name.size() && is_separator(name[start])) ++start;
    while (start + 1 < name.size() && name[start] == '.' && is_separator(name[start + 1])) {
        start += 2;
    }
    return start;
}

}  // namespace

std::string to_internal_name(std::string_view disk_name, bool /*is_directory*/, bool* dos_flag) {
    std::string stored(disk_name.substr(stored_part_start(disk_name)));
    // A drive without long names keeps one letter case; only A-Z are lowered.
    const bool lower = !platform::long_names_available();
    for (char& c : stored) {
        if (c == '\\') {
            c = '/';
        } else if (lower && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (dos_flag != nullptr) *dos_flag = true;
    return stored;
}

std::string to_external_name(std::string_view stored_name) {
    return std::string(stored_name);
}

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        // The lead byte fixes the length and the range of the second byte; the
        // narrowed ranges after E0, ED, F0 and F4 shut out overlong forms,
        // surrogates and code points above U+10FFFF.
        std::size_t length = 0;
        std::uint8_t second_low = 0x80;
        std::uint8_t second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        } else {
            return false;  // a continuation byte, C0, C1 or F5 to FF
        }
        if (text.size() - at < length) return false;
        const auto second = static_cast<std::uint8_t>(text[at + 1]);
        if (second < second_low || second > second_high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            const auto next = static_cast<std::uint8_t>(text[at + i]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        at += length;
    }
    return true;
}

bool name_needs_utf8_flag(std::string_view stored_name) {
    bool ascii = true;
    for (char c : stored_name) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
    // An ASCII name reads the same in every encoding; its headers stay as they were.
    return !ascii && is_valid_utf8(stored_name);
}

}  // namespace tavro::files
