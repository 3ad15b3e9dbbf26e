// Disk name -> stored name -> lookup name.
#include "files/names.h"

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

}  // namespace tavro::files
