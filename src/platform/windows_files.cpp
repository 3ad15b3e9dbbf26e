// Files, directory searches, names and times on Windows. The DOS attribute word
// is the file's own; a search delivers neither hidden nor system entries, sorted
// byte-wise by their UTF-8 names, so that one tree always gives one archive.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/dir_search.h"
#include "platform/planned_read_failure.h"
#include "platform/platform.h"
#include "platform/random_names.h"
#include "platform/time_zone_rule.h"
#include "platform/windows_support.h"

namespace tavro::platform {
namespace {

using windows::share_all;
using windows::wide;

// Opens a name only to examine it: directories too, and whatever its sharing.
HANDLE open_to_examine(const char* name) {
    HANDLE handle = CreateFileW(windows::native_name(name).c_str(), FILE_READ_ATTRIBUTES, share_all,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) windows::set_errno_from_last_error();
    return handle;
}

bool examine_name(const char* name, FileStatus* status, std::uint32_t* attributes,
                  windows::Identity identity = windows::Identity::Asked) {
    HANDLE handle = open_to_examine(name);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool examined = windows::examine_handle(handle, status, attributes, identity);
    const int saved = errno;
    CloseHandle(handle);
    errno = saved;
    return examined;
}

// The volume that serves the current directory allows long names: its longest
// name component is more than an 8.3 name's twelve characters.
bool current_volume_has_long_names() {
    static const bool long_names = [] {
        // By a handle on the folder: asked by its root's name, the volume would
        // also be read for its label, which wine reports as a failure on standard
        // error where the device cannot be read.
        HANDLE folder = CreateFileW(L".", FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder == INVALID_HANDLE_VALUE) return true;  // unknown: as on every modern volume
        DWORD longest_component = 0;
        const bool known = GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr,
                                                         &longest_component, nullptr, nullptr, 0);
        CloseHandle(folder);
        return !known || longest_component > 12;
    }();
    return long_names;
}

// Where a name's directory entry lies: the folder that holds it, and the
// entry's own long name as stored there, in its own letter case.
struct EntryPlace {
    windows::FileIdentity folder;
    std::wstring name;
};

bool place_of(const char* name, EntryPlace* place) {
    const std::wstring full = windows::native_name(name);
    const std::size_t cut = full.rfind(L'\\');
    if (cut == std::wstring::npos || cut + 1 == full.size()) return false;  // a root: no entry
    if (!windows::identity_of_name(full.substr(0, cut + 1).c_str(), &place->folder)) return false;
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW(full.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    place->name = found.cFileName;
    return true;
}

}  // namespace

bool one_directory_entry(const char* name, const char* other) {
    EntryPlace first;
    EntryPlace second;
    return place_of(name, &first) && place_of(other, &second) && first.folder == second.folder &&
           first.name == second.name;
}

std::FILE* open_stream(const char* name, const char* mode) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    int flags = _O_RDONLY;
    if (mode[0] == 'w') {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        flags = _O_WRONLY;
    } else if (std::strchr(mode, '+') != nullptr) {
        access = GENERIC_READ | GENERIC_WRITE;
        flags = _O_RDWR;
    }
    HANDLE handle = CreateFileW(windows::native_name(name).c_str(), access, share_all, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_last_error();
        return nullptr;
    }
    // A text mode asked for ("r") stays one: the runtime's, as on DOS.
    const bool text = std::strchr(mode, 'b') == nullptr;
    std::FILE* stream = windows::stream_on_handle(handle, flags, mode);
    if (stream != nullptr && text) _setmode(_fileno(stream), _O_TEXT);
    return stream;
}

int open_read_only(const char* name) {
    HANDLE handle = CreateFileW(windows::native_name(name).c_str(), GENERIC_READ, share_all,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_last_error();
        return -1;
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) CloseHandle(handle);
    return descriptor;
}

std::FILE* open_regular_stream(const char* name, bool* not_regular) {
    // Opening never waits here; a folder does not open as a file at all.
    *not_regular = false;
    std::FILE* stream = open_stream(name, "rb");
    if (stream == nullptr) return nullptr;
    FileStatus status;
    std::uint32_t attributes = 0;
    if (windows::examine_handle(windows::handle_of(stream), &status, &attributes) &&
        !status.is_regular) {
        std::fclose(stream);
        *not_regular = true;
        errno = ESPIPE;
        return nullptr;
    }
    return stream;
}

int open_regular_file(const char* name, FileStatus* status, std::uint32_t* attributes) {
    const int descriptor = open_read_only(name);
    if (descriptor < 0) return -1;
    // Its reader wants the times, size and attributes alone; the file's identity
    // was taken when it was examined by name.
    if (!windows::examine_handle(windows::handle_of_descriptor(descriptor), status, attributes,
                                 windows::Identity::NotAsked) ||
        !status->is_regular) {
        const int saved = errno;
        _close(descriptor);
        errno = saved;
        return -1;
    }
    return descriptor;
}

long read_descriptor(int descriptor, void* buffer, std::size_t size) {
    if (!planned_read_failure::allows_read(size)) {
        errno = EIO;
        return -1;
    }
    // _read takes an unsigned int count; the callers read far less at a time.
    const unsigned wanted = size > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(size);
    const int got = _read(descriptor, buffer, wanted);
    planned_read_failure::count_read(got);
    return static_cast<long>(got);
}

void close_descriptor(int descriptor) {
    _close(descriptor);
}

bool status_of(const char* name, FileStatus* status) {
    return examine_name(name, status, nullptr);
}

bool status_without_device(const char* name, FileStatus* status) {
    return examine_name(name, status, nullptr, windows::Identity::IndexOnly);
}

bool status_of_name(const char* name, FileStatus* status) {
    // Links are taken as what they name here (see symbolic_link_target).
    return examine_name(name, status, nullptr);
}

LinkTarget symbolic_link_target(const char*, std::string*) {
    // Windows resolves its links and junctions in every call that opens a name,
    // and the names of their targets follow Windows' own rules (drives,
    // backslashes): a name is taken as it stands, and the replacement puts the new
    // archive at the link's place.
    return LinkTarget::NoLink;
}

bool mode_is_regular(std::uint32_t mode) {
    return (mode & 0170000) == 0100000;
}

bool status_of_descriptor(int descriptor, FileStatus* status) {
    HANDLE handle = windows::handle_of_descriptor(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return windows::examine_handle(handle, status, nullptr);
}

std::uint32_t dos_attributes(const char* name) {
    FileStatus status;
    std::uint32_t attributes = 0;
    return examine_name(name, &status, &attributes) ? attributes : 0xFFFFFFFFu;
}

bool status_and_attributes(const char* name, FileStatus* status, std::uint32_t* attributes) {
    return examine_name(name, status, attributes);
}

bool change_mode(const char* name, std::uint32_t mode) {
    // The one permission DOS keeps, whether the owner may write, and the hidden
    // and system attributes that the mode word carries here.
    const std::wstring wide_name = windows::native_name(name);
    const DWORD attributes = GetFileAttributesW(wide_name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        windows::set_errno_from_last_error();
        return false;
    }
    DWORD wanted = attributes & ~(FILE_ATTRIBUTE_READONLY | windows::mode_kept_attributes);
    if ((mode & 0200) == 0) wanted |= FILE_ATTRIBUTE_READONLY;
    wanted |= (mode >> windows::mode_attribute_shift) & windows::mode_kept_attributes;
    if (wanted == attributes) return true;
    if (!SetFileAttributesW(wide_name.c_str(), wanted)) {
        windows::set_errno_from_last_error();
        return false;
    }
    return true;
}

bool give_identity(std::FILE*, const char*, std::uint32_t) {
    // The attributes go on by name once the file has the archive's place (a
    // read-only file could not take it); owner and ACL stay as the replacement
    // leaves them.
    return false;
}

bool delete_file(const char* name) {
    if (DeleteFileW(windows::native_name(name).c_str())) return true;
    windows::set_errno_from_last_error();
    return false;
}

void sync_directory_of(const char*) {
    // The replacement itself was written through (MOVEFILE_WRITE_THROUGH).
}

bool name_is_free(const char* name) {
    if (GetFileAttributesW(windows::native_name(name).c_str()) != INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::uint64_t current_process_number() {
    return static_cast<std::uint64_t>(GetCurrentProcessId());
}

bool long_names_available() {
    const char* lfn = get_env("LFN");
    if (lfn != nullptr && (std::strcmp(lfn, "n") == 0 || std::strcmp(lfn, "N") == 0)) return false;
    return current_volume_has_long_names();
}

bool find_first(const char* pattern, DirSearch& search) {
    // The pattern is "<directory>*.*"; the mask admits every name, which on
    // Windows is "*" ("*.*" would also admit only names with a dot on some
    // file systems' short names).
    const std::string directory = start_search(pattern, search);
    WIN32_FIND_DATAW found;
    HANDLE handle =
        FindFirstFileExW(windows::native_name(directory + "*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    // "." and ".." are delivered in every directory, the root too, as on POSIX;
    // an empty root has nothing else.
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            windows::set_errno_from_last_error();
            return false;
        }
        search.names = {".", ".."};
        return deliver_first(search);
    }
    search.names.emplace_back(".");
    search.names.emplace_back("..");
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) {
            continue;
        }
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
            continue;
        }
        keep_found_name(search, windows::narrow(found.cFileName));
    } while (FindNextFileW(handle, &found));
    FindClose(handle);
    return deliver_first(search);
}

namespace {

// TZ's rule when TZ is set: the runtime's own reading of TZ knows only the names
// and offsets, and puts the United States' rules on every daylight saving time.
std::optional<TimeZoneRule> zone_rule;

}  // namespace

bool init_time_zone() {
    _tzset();
    zone_rule.reset();
    const char* tz = get_env("TZ");
    if (tz == nullptr || *tz == '\0') return true;
    zone_rule = parse_time_zone_rule(tz);
    if (zone_rule) return true;
    zone_rule = TimeZoneRule{};  // Greenwich, as a C library makes of it
    return false;
}

bool local_time(std::time_t time, std::tm* out) {
    if (zone_rule) return local_time_by_rule(*zone_rule, time, out);
    // The runtime converts no time before 1970; every such time is a DOS time
    // before 1980 all the same, which the caller takes as 1980's first second.
    if (time < 0) {
        *out = std::tm{};
        out->tm_year = 69;
        out->tm_mday = 31;
        out->tm_mon = 11;
        return true;
    }
    const __time64_t wide_time = time;
    return _localtime64_s(out, &wide_time) == 0;
}

std::time_t current_time() {
    return static_cast<std::time_t>(_time64(nullptr));
}

}  // namespace tavro::platform
