#pragma once
// What the Windows implementation of the platform layer shares between its files:
// the conversions between the UTF-8 that every name and text has inside the
// program and the UTF-16 of the system, the errno that a failed Win32 call leaves
// for last_error_text, and the CRT descriptors and streams on Win32 handles.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tavro::platform::windows {

// Invalid UTF-8 becomes U+FFFD, a lone surrogate too: such a name cannot be
// found either way.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The name of a file as the system's calls take it: its full "\\?\" form, in
// which Win32 maps no device name and drops no trailing dot or blank, and no
// 260-character limit holds. A relative name, "c:foo.txt", "." and ".." mean
// what they mean to Win32; a name in "\\?\", "\\.\" (a device) or "\??\" is
// kept as it stands, "/" turned into "\". Every file name the platform layer
// hands to the system goes through it.
std::wstring native_name(std::string_view utf8);

// The program's message bytes as a console shows them, in UTF-16: a line of
// valid UTF-8 as its characters, any other line's bytes as code page 437's, each
// line feed after a carriage return as in the runtime's text mode.
std::wstring console_text(std::string_view text);

// The words of a command line (less the program's name) by the C runtime's rules.
std::vector<std::wstring> split_arguments(std::wstring_view line);

// The console control handler: Ctrl-C and Ctrl-Break reach the interrupt
// handler as SIGINT, the closing of the console, log-off and shut-down as
// SIGTERM, on the thread Windows starts for them, once the interrupts are not
// held.
BOOL WINAPI on_console_event(DWORD event);

// errno from a Win32 error code, with the meanings the C runtime gives them;
// the code stays in _doserrno, where the runtime keeps the system's code too.
void set_errno_from(DWORD error);
// The errno that a Win32 error code stands for.
int errno_of(DWORD error);
// The folder of a file the run writes (the temporary file, standard output): its
// volume is asked for room when a write fails without the system's word why.
void remember_written_volume(HANDLE handle);
inline void set_errno_from_last_error() {
    set_errno_from(GetLastError());
}

// Every handle the program opens shares reading, writing and deletion: another
// run must be able to read the archive while this one holds it, and the new
// archive must be able to take the place of one that is still open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A CRT stream on a handle (binary mode); the handle is closed on failure.
std::FILE* stream_on_handle(HANDLE handle, int open_flags, const char* mode);
// The handle under a stream or a descriptor; INVALID_HANDLE_VALUE when none.
HANDLE handle_of(std::FILE* stream);
HANDLE handle_of_descriptor(int descriptor);

// A file's mode word carries its hidden and system attributes above the 16 bits
// that a POSIX mode has (nothing above the platform layer reads them there), so
// that change_mode can give a new archive the attributes of the one it replaces.
constexpr int mode_attribute_shift = 16;
constexpr DWORD mode_kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The status and DOS attribute word of an open handle; false (errno set) when
// it cannot be examined. The volume's serial number (device) costs a round trip
// to the volume (under wine, to its mount manager) for every file, the file's
// index (serial) does not: a caller that compares no devices asks IndexOnly, one
// that reads neither NotAsked, and is left device_known false (and 0).
enum class Identity { Asked, IndexOnly, NotAsked };
bool examine_handle(HANDLE handle, FileStatus* status, std::uint32_t* attributes,
                    Identity identity = Identity::Asked);
// A volume's serial number and a file's index there: what tells two names of
// one file apart from two files.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t serial = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool identity_of(HANDLE handle, FileIdentity* identity);
bool identity_of_name(const wchar_t* name, FileIdentity* identity);

// Closes the handle on the archive that holds its byte-range lock, where one is
// held: a replacement that cannot rename with POSIX semantics fails while any
// handle on the archive is open, this run's own too.
void let_go_of_archive_handle();

// Seconds since 1970 from the system's 100-nanosecond ticks since 1601.
std::time_t unix_time(const FILETIME& time);

}  // namespace tavro::platform::windows
