#pragma once
// The POSIX form of TZ, read by the program itself, so that a platform whose C
// runtime knows less of it (Windows' takes "EST5EDT" and nothing more) gives the
// same local times as one whose C library knows it all:
//
//   std offset [dst [offset] [,start[/time],end[/time]]]
//
// std and dst are names of three or more letters, or anything of letters, digits,
// "+" and "-" within "<" and ">"; an offset is [+|-]hh[:mm[:ss]] west of Greenwich
// (hours 0 to 24), dst's one hour less than std's when left out; start and end
// are "Jn" (day 1 to 365, February 29 never counted), "n" (day 0 to 365, counted)
// or "Mm.w.d" (day d, 0 being Sunday, of week w, 5 being the last, of month m),
// each at a local time [+|-]hh[:mm[:ss]] (hours up to 167), 02:00 when left out.
// A dst without a rule keeps the United States' rules of each year, as the C
// libraries do. A bare "UTC" or "GMT" (and their kin) is Greenwich itself.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace tavro::platform {

struct TimeZoneRule {
    // One end of daylight saving time in a year.
    struct Change {
        enum class Day { JulianWithoutLeap, JulianWithLeap, MonthWeekDay, UnitedStates };
        Day kind = Day::UnitedStates;
        int day = 0;  // the Julian day, or the day of the week
        int week = 0;
        int month = 0;
        std::int32_t time_seconds = 2 * 3600;  // local time of the change
    };
    std::int32_t standard_west_seconds = 0;
    bool has_daylight = false;
    std::int32_t daylight_west_seconds = 0;
    Change start;  // kind UnitedStates: the rules of the year in question
    Change end;
};

// The rule that TZ's value states; nullopt when it is not in this form.
std::optional<TimeZoneRule> parse_time_zone_rule(std::string_view tz);

// Local time by the rule, as localtime_r gives it (tm_isdst, tm_wday and
// tm_yday filled); false only for a time whose year does not fit a tm.
bool local_time_by_rule(const TimeZoneRule& rule, std::time_t time, std::tm* out);

}  // namespace tavro::platform
