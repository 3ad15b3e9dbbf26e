// The full "\\?\" form of a name, in which Win32 rewrites nothing: a name found
// by a directory search may be a device's ("NUL", "aux.txt") or end in a dot or a
// blank ("report.", "notes "), and Win32 would open the device or the name less
// its dot instead. What the name meant as given is settled first, the way Win32
// itself settles it: the current folder for a relative name, drive C's own
// current folder for "c:foo.txt", "." and ".." by their text.
#include <string>
#include <vector>

#include "platform/windows_support.h"

namespace tavro::platform::windows {
namespace {

constexpr std::wstring_view verbatim_prefix = L"\\\\?\\";
constexpr std::wstring_view verbatim_unc_prefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view device_prefix = L"\\\\.\\";
constexpr std::wstring_view nt_prefix = L"\\??\\";

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool has_drive(std::wstring_view name) {
    return name.size() >= 2 && is_drive_letter(name[0]) && name[1] == L':';
}

std::wstring current_folder() {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    std::wstring folder(needed, L'\0');
    const DWORD got = GetCurrentDirectoryW(needed, folder.data());
    folder.resize(got < needed ? got : 0);
    return folder;
}

// A drive's own current folder, which "X:" names: Win32 keeps one per drive.
std::wstring current_folder_of_drive(wchar_t drive) {
    const wchar_t name[] = {drive, L':', L'.', L'\0'};
    const DWORD needed = GetFullPathNameW(name, 0, nullptr, nullptr);
    std::wstring folder(needed, L'\0');
    const DWORD got = GetFullPathNameW(name, needed, folder.data(), nullptr);
    folder.resize(got < needed ? got : 0);
    if (folder.empty()) folder = {drive, L':', L'\\'};
    return folder;
}

// `root` followed by the components of `path`, "." dropped and ".." taking back
// the one before it (never the root), separated by backslashes. A component is
// kept as it is, its trailing dots and blanks too.
std::wstring join_components(std::wstring root, std::wstring_view path) {
    std::vector<std::wstring_view> kept;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = at;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::wstring_view component = path.substr(at, end - at);
        if (component == L"..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!component.empty() && component != L".") {
            kept.push_back(component);
        }
        at = end + 1;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) root += L'\\';
        root += kept[i];
    }
    return root;
}

// A full name ("C:\a\b", "\\server\share\a") in its "\\?\" form.
std::wstring verbatim_form(std::wstring_view full) {
    if (has_drive(full)) {
        std::wstring root(verbatim_prefix);
        root += full.substr(0, 2);
        root += L'\\';
        return join_components(std::move(root), full.substr(2));
    }
    // "\\server\share\rest": the server and the share are the root.
    std::size_t at = 2;
    for (int part = 0; part < 2; ++part) {
        while (at < full.size() && !is_separator(full[at])) ++at;
        if (part == 0 && at < full.size()) ++at;
    }
    std::wstring root(verbatim_unc_prefix);
    for (wchar_t c : full.substr(2, at - 2)) root += is_separator(c) ? L'\\' : c;
    root += L'\\';
    return join_components(std::move(root), full.substr(at));
}

bool starts_with_either(std::wstring_view name, std::wstring_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const bool both_separators = is_separator(name[i]) && is_separator(prefix[i]);
        if (!both_separators && name[i] != prefix[i]) return false;
    }
    return true;
}

// A name already in the system's own namespaces: "\\?\" and "\??\" as they
// stand, "\\.\" (a device such as "\\.\COM1") too; any "/" is a "\" there.
bool is_in_system_namespace(std::wstring_view name) {
    return starts_with_either(name, verbatim_prefix) || starts_with_either(name, nt_prefix) ||
           starts_with_either(name, device_prefix);
}

std::wstring with_backslashes(std::wstring name) {
    for (wchar_t& c : name) {
        if (c == L'/') c = L'\\';
    }
    return name;
}

bool is_full(std::wstring_view name) {
    const bool unc = name.size() >= 2 && is_separator(name[0]) && is_separator(name[1]);
    return unc || (has_drive(name) && name.size() > 2 && is_separator(name[2]));
}

// The current folder as "C:\..." or "\\server\share\...", also where the system
// gives it in its "\\?\" form (a folder deeper than 260 characters).
std::wstring plain_current_folder() {
    const std::wstring folder = current_folder();
    if (starts_with_either(folder, verbatim_unc_prefix)) {
        return L"\\\\" + folder.substr(verbatim_unc_prefix.size());
    }
    if (starts_with_either(folder, verbatim_prefix)) return folder.substr(verbatim_prefix.size());
    return folder;
}

// "C:" of "C:\a\b", "\\server\share" of "\\server\share\a".
std::wstring root_of(const std::wstring& folder) {
    if (has_drive(folder)) return folder.substr(0, 2);
    std::size_t at = 2;
    for (int part = 0; part < 2 && at < folder.size(); ++part) {
        if (part > 0) ++at;
        while (at < folder.size() && !is_separator(folder[at])) ++at;
    }
    return folder.substr(0, at);
}

// The name in a full form, or in a system namespace, as Win32 would take it.
std::wstring full_name(const std::wstring& name) {
    if (is_in_system_namespace(name) || is_full(name)) return name;
    // "c:foo.txt": from drive C's current folder.
    if (has_drive(name)) return current_folder_of_drive(name[0]) + L'\\' + name.substr(2);
    const std::wstring folder = plain_current_folder();
    // "\foo": from the root of the current folder's drive or share.
    if (is_separator(name[0])) return root_of(folder) + name;
    return folder + L'\\' + name;
}

}  // namespace

std::wstring native_name(std::string_view utf8) {
    const std::wstring name = wide(utf8);
    if (name.empty()) return name;  // names nothing, not the current folder
    const std::wstring full = full_name(name);
    if (is_in_system_namespace(full)) return with_backslashes(full);
    if (!is_full(full)) return name;  // no current folder: the system will say what fails
    return verbatim_form(full);
}

}  // namespace tavro::platform::windows
