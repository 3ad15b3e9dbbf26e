// A file's DOS date and time, attributes and times: local time, or UTC under a
// reproducible build's limit.
#include "files/file_times.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tavro::files {
namespace {

// SOURCE_DATE_EPOCH, when the run has one: no recorded time goes past it.
std::optional<std::time_t> time_limit;

// DOS keeps seconds halved: odd seconds go up, so the stored time is never
// earlier than the file's. Unsigned arithmetic keeps the largest time defined.
std::time_t raised_to_even(std::time_t t) {
    return static_cast<std::time_t>((static_cast<std::uint64_t>(t) + 1) & ~std::uint64_t{1});
}

struct CalendarTime {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The UTC calendar fields of a time, by the platform's arithmetic alone, so that
// no time zone can enter. False when the year does not fit an int.
bool utc_calendar_time(std::time_t time, CalendarTime& out) {
    std::tm utc{};
    if (!platform::utc_time(time, &utc)) return false;
    out.year = utc.tm_year + 1900;
    out.month = utc.tm_mon + 1;
    out.day = utc.tm_mday;
    out.hour = utc.tm_hour;
    out.minute = utc.tm_min;
    out.second = utc.tm_sec;
    return true;
}

}  // namespace

std::uint32_t get_file_attributes(const char* name) {
    platform::FileStatus status;
    return platform::status_of(name, &status) ? status.mode : 0;
}

void set_file_attributes(const char* name, std::uint32_t mode) {
    platform::change_mode(name, mode);
}

std::uint32_t file_time(const char* name, std::uint32_t* attributes, std::int64_t* size,
                        FileTimes* times) {
    const bool standard_input = std::strcmp(name, "-") == 0;
    // Paths are not limited to DOS's 255 bytes here: a longer name is examined like
    // any other, so that a file named on the command line is never silently dropped.
    std::string examined(name);
    if (!examined.empty() && examined.back() == '/') examined.pop_back();  // "src/"

    platform::FileStatus status;
    std::uint32_t dos_attributes = 0;
    if (standard_input) {
        // Standard input that cannot be examined is read as a stream all the same;
        // whether it can be read is for the reading to tell.
        if (!platform::status_of_descriptor(platform::stdin_descriptor, &status))
            status = platform::FileStatus{};
        status.modification_time = time_limit ? *time_limit : platform::current_time();
    } else {
        const bool examined_ok =
            attributes != nullptr
                ? platform::status_and_attributes(examined.c_str(), &status, &dos_attributes)
                : platform::status_of(examined.c_str(), &status);
        if (!examined_ok) return 0;
    }
    return file_time_of(status, dos_attributes, attributes, size, times);
}

std::uint32_t file_time_of(const platform::FileStatus& status, std::uint32_t dos_attributes,
                           std::uint32_t* attributes, std::int64_t* size, FileTimes* times) {
    if (attributes != nullptr) *attributes = (status.mode & 0xFFFFu) << 16 | dos_attributes;
    if (size != nullptr) *size = -1;
    std::time_t modification = status.modification_time;
    if (time_limit) modification = std::min(modification, *time_limit);
    if (times != nullptr) {
        times->access = status.access_time;
        times->modification = modification;
        times->change = status.change_time;
    }
    if (!time_limit) return dos_time_from_unix(modification);
    // Rounding the limit's odd second up would record a time past it.
    std::time_t rounded = raised_to_even(modification);
    if (rounded > *time_limit) rounded -= 2;
    return dos_time_from_unix_utc(rounded);
}

std::uint32_t dos_time_from_unix(std::time_t time) {
    std::tm local{};
    if (!platform::local_time(raised_to_even(time), &local)) {
        platform::local_time(raised_to_even(platform::current_time()), &local);
    }
    return pack_dos_time(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec);
}

void set_time_limit(std::optional<std::time_t> limit) {
    time_limit = limit;
}

std::uint32_t dos_time_from_unix_utc(std::time_t time) {
    // A time whose year no calendar field holds is taken as now, as a local time
    // that cannot be converted is.
    CalendarTime utc;
    if (!utc_calendar_time(raised_to_even(time), utc)) {
        utc_calendar_time(raised_to_even(platform::current_time()), utc);
    }
    return pack_dos_time(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second);
}

std::uint32_t pack_dos_time(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) return 0x00210000u;  // 1980-01-01 00:00:00, the earliest DOS time
    // Fields are not masked: a year past 2107 loses its high bits above bit 31.
    return static_cast<std::uint32_t>(year - 1980) << 25 | static_cast<std::uint32_t>(month) << 21 |
           static_cast<std::uint32_t>(day) << 16 | static_cast<std::uint32_t>(hour) << 11 |
           static_cast<std::uint32_t>(minute) << 5 | static_cast<std::uint32_t>(second / 2);
}

}  // namespace tavro::files
