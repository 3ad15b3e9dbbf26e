#pragma once
// The file operations around an update: the temporary name, the file an archive's
// name stands for, comparing and copying byte ranges, deleting, and whether a stream
// can be repositioned. The replacement of the archive is in archive_replacement.h,
// a file's DOS time, attributes and times in file_times.h.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "base/errors.h"
#include "platform/platform.h"

namespace tavro::files {

// "ziXXXXXX" (X from [A-Za-z0-9]) in temp_dir (none: the current directory; "":
// the root), naming nothing that exists; empty when no unique name can be made.
std::string make_temp_name(const std::optional<std::string>& temp_dir);

// The folder that holds the archive `name`, as make_temp_name takes it: the text
// before its last separator, none when it has none ("arc.zip"), the drive for a
// drive-relative name ("c:arc.zip" gives "c:"). A root keeps its separator ("/",
// "D:\\"): without it "D:" would name drive D's current folder instead.
std::optional<std::string> folder_of_archive(const std::string& name);

// The file an archive's name stands for, into *file: a symbolic link is followed
// (a chain of them too, a relative one from the link's own directory) to the name
// it finally names, existing or not, so that the update reads, locks and replaces
// that file and leaves the link alone. Any other name is taken as it is. Links are
// followed only as the kernel would follow them: false, with errno EACCES, for a
// link that another user planted in a sticky folder everyone may write, and with
// ELOOP for a chain longer than the kernel follows in one lookup. Throws
// std::bad_alloc.
[[nodiscard]] bool file_named_by(const std::string& name, std::string* file);

// How two files' bytes compare: their sizes and the length of the start they
// share (equal to both sizes when they hold the same bytes). False when either
// cannot be read. Throws std::bad_alloc.
struct SharedStart {
    std::uint64_t first_size = 0;
    std::uint64_t second_size = 0;
    std::uint64_t shared = 0;
};
bool compare_contents(const char* first, const char* second, SharedStart* comparison);

constexpr std::uint64_t fcopy_no_limit = UINT64_MAX;
// Copies up to count bytes (or everything) from in to out. Reaching the end of in
// first is not an error. Ok, OutOfMemory, TempFailure (short write, after
// " fcopy: write error\n" on standard error) or ReadFailure.
ZipError fcopy(std::FILE* in, std::FILE* out, std::uint64_t count);

// fcopy for the old bytes of an update: count bytes of in's file from its offset
// `from` go behind what out holds, in the kernel where it can, which on a file system
// that shares blocks (XFS, btrfs) shares those that lie alike in both files (see
// platform::copy_file_bytes). Both streams stand behind the copied bytes afterwards;
// *copied tells how many reached out, fewer than count only where in ends first.
// Ok, TempFailure (after " fcopy: write error\n" on standard error) or ReadFailure.
ZipError copy_range(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
                    std::uint64_t* copied);

// Deletes the file. A file that stays is no failure of any caller's: fatal() leaves
// the temporary file behind silently, and the probe's file and a finished copy's
// companion are only tidied away.
void remove_file(const char* name);
// Whether the stream can be repositioned: never a pipe or device (whatever a seek
// on it answers); otherwise a seek test, and a stream at position 0 cannot tell and
// counts as not. nullptr counts as seekable.
bool stream_is_seekable(std::FILE* stream);

}  // namespace tavro::files
