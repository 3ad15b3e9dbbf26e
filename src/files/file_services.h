#pragma once
// The file operations around an update: the temporary name, putting the new archive
// in the old one's place, copying byte ranges, deleting, the archive's mode, a
// file's DOS time, attributes and times, and whether a stream can be repositioned.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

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

// Where the complete new archive waits while it is copied into a hard-linked
// archive: the archive's name with ".copying" appended. A kill during the copy
// leaves it there for the next run, which finishes the copy from it.
std::string copy_companion_name(const std::string& archive_name);

// Puts the temporary file in the archive's place: an atomic rename, or, for an
// archive with several hard links or on another device, a copy through the
// existing file, which reserves the space first and overwrites in place (or takes
// the new archive's blocks where the file system can share them), from the new
// archive renamed to copy_companion_name beforehand (where that name is free;
// temp_name may already be it). A copy that fails keeps the old contents, or, when
// the disk fails it midway, leaves the archive damaged. 0, TempFailure,
// ReadFailure, WriteFailure or CreateFailure; on failure the new archive is kept
// under temp_name, or under a fresh temporary name when temp_name was the
// companion's, or, where it could not be renamed back, under the companion's name;
// *kept_as then holds the name when it is not temp_name. The caller holds interrupts meanwhile.
// data_on_disk: the caller has already synced the temporary file's data, so that nothing but the
// rename stands between its name and the archive's. Whether replace will copy through the archive's
// file rather than rename over it: the archive has other hard links.
bool replaced_through_links(const std::string& archive_name);
[[nodiscard]] int replace(const std::string& archive_name, const std::string& temp_name,
                          bool data_on_disk = false, std::string* kept_as = nullptr);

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
// first is not an error. 0, OutOfMemory, TempFailure (short write, after
// " fcopy: write error\n" on standard error) or ReadFailure.
[[nodiscard]] int fcopy(std::FILE* in, std::FILE* out, std::uint64_t count);

// fcopy for the old bytes of an update: count bytes of in's file from its offset
// `from` go behind what out holds, in the kernel where it can, which on a file system
// that shares blocks (XFS, btrfs) shares those that lie alike in both files (see
// platform::copy_file_bytes). Both streams stand behind the copied bytes afterwards;
// *copied tells how many reached out, fewer than count only where in ends first.
// 0, TempFailure (after " fcopy: write error\n" on standard error) or ReadFailure.
[[nodiscard]] int copy_range(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
                             std::uint64_t* copied);

int remove_file(const char* name);  // 0 when deleted
// The mode word of the file's status; 0 when it cannot be examined.
std::uint32_t get_file_attributes(const char* name);
void set_file_attributes(const char* name, std::uint32_t mode);

struct FileTimes {
    std::time_t access = 0;
    std::time_t modification = 0;
    std::time_t change = 0;
};
// The DOS date/time of the last modification of name ("-": standard input, which
// gets the current time); 0 when it cannot be examined. A trailing "/" is dropped.
// attributes: mode << 16 | DOS attribute word. size: always -1 (not determined).
std::uint32_t file_time(const char* name, std::uint32_t* attributes, std::int64_t* size,
                        FileTimes* times);
// file_time's results for a file examined as status (the file's mode and DOS
// attribute word as status_and_attributes gives them).
std::uint32_t file_time_of(const platform::FileStatus& status, std::uint32_t dos_attributes,
                           std::uint32_t* attributes, std::int64_t* size, FileTimes* times);
// Calendar time -> DOS date/time in local time, odd seconds rounded up.
std::uint32_t dos_time_from_unix(std::time_t time);

// A reproducible build's time (SOURCE_DATE_EPOCH), set once at start-up before any
// file is examined; none: times are recorded as designed. With it, file_time and
// file_time_of report no modification time later than the limit (standard input
// gets the limit itself), and their DOS times are taken in UTC, never later than
// the limit, so that the archive depends neither on when nor where it was built.
void set_time_limit(std::optional<std::time_t> limit);
// Calendar time -> DOS date/time in UTC, odd seconds rounded up.
std::uint32_t dos_time_from_unix_utc(std::time_t time);
// Years before 1980 give 0x00210000; fields are not masked.
std::uint32_t pack_dos_time(int year, int month, int day, int hour, int minute, int second);
// Whether the stream can be repositioned: never a pipe or device (whatever a seek
// on it answers); otherwise a seek test, and a stream at position 0 cannot tell and
// counts as not. nullptr counts as seekable.
bool stream_is_seekable(std::FILE* stream);

}  // namespace tavro::files
