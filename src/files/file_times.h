#pragma once
// A file's DOS date and time, its attributes and its times, and the limit a
// reproducible build puts on them.
#include <cstdint>
#include <ctime>
#include <optional>

#include "platform/platform.h"

namespace tavro::files {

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

}  // namespace tavro::files
