// TZ's POSIX form: parsing the rule, and local time by it.
#include "platform/time_zone_rule.h"

#include <array>
#include <cctype>
#include <climits>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

using Change = TimeZoneRule::Change;

constexpr std::int32_t seconds_per_hour = 3600;
constexpr std::int64_t seconds_per_day = 86400;

// A reading position in TZ's value.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++at;
        return true;
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A run of at most max_digits digits; false when there is none.
bool read_number(Cursor& cursor, int max_digits, int* value) {
    int digits = 0;
    *value = 0;
    while (digits < max_digits && is_digit(cursor.peek())) {
        *value = *value * 10 + (cursor.peek() - '0');
        ++cursor.at;
        ++digits;
    }
    return digits > 0;
}

// A zone's name: three or more letters, or "<...>" around three or more letters,
// digits, "+" and "-".
bool read_name(Cursor& cursor) {
    std::size_t length = 0;
    if (cursor.take('<')) {
        while (std::isalnum(static_cast<unsigned char>(cursor.peek())) != 0 ||
               cursor.peek() == '+' || cursor.peek() == '-') {
            ++cursor.at;
            ++length;
        }
        return cursor.take('>') && length >= 3;
    }
    while (std::isalpha(static_cast<unsigned char>(cursor.peek())) != 0) {
        ++cursor.at;
        ++length;
    }
    return length >= 3;
}

// [+|-]hh[:mm[:ss]] in seconds, hours at most max_hours.
bool read_time(Cursor& cursor, int max_hours, std::int32_t* seconds) {
    const bool negative = cursor.take('-');
    if (!negative) cursor.take('+');
    int hours = 0;
    int minutes = 0;
    int secs = 0;
    if (!read_number(cursor, 3, &hours) || hours > max_hours) return false;
    if (cursor.take(':')) {
        if (!read_number(cursor, 2, &minutes) || minutes > 59) return false;
        if (cursor.take(':') && (!read_number(cursor, 2, &secs) || secs > 59)) return false;
    }
    const std::int32_t total = hours * seconds_per_hour + minutes * 60 + secs;
    *seconds = negative ? -total : total;
    return true;
}

// Jn, n or Mm.w.d, then [/time].
bool read_change(Cursor& cursor, Change* change) {
    if (cursor.take('J')) {
        change->kind = Change::Day::JulianWithoutLeap;
        if (!read_number(cursor, 3, &change->day) || change->day < 1 || change->day > 365)
            return false;
    } else if (cursor.take('M')) {
        change->kind = Change::Day::MonthWeekDay;
        if (!read_number(cursor, 2, &change->month) || change->month < 1 || change->month > 12 ||
            !cursor.take('.') || !read_number(cursor, 1, &change->week) || change->week < 1 ||
            change->week > 5 || !cursor.take('.') || !read_number(cursor, 1, &change->day) ||
            change->day > 6)
            return false;
    } else {
        change->kind = Change::Day::JulianWithLeap;
        if (!read_number(cursor, 3, &change->day) || change->day > 365) return false;
    }
    change->time_seconds = 2 * seconds_per_hour;
    return !cursor.take('/') || read_time(cursor, 167, &change->time_seconds);
}

// Greenwich's own names, which name no offset and need none.
bool names_greenwich(std::string_view tz) {
    if (tz.starts_with(':')) tz.remove_prefix(1);
    if (tz.starts_with("Etc/")) tz.remove_prefix(4);
    constexpr std::array<std::string_view, 5> names = {"UTC", "GMT", "UCT", "Universal", "Zulu"};
    for (std::string_view name : names)
        if (tz == name) return true;
    return false;
}

// ---- the calendar ----

bool is_leap(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(std::int64_t year, int month) {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar: years
// counted from March on, so that the leap day ends a year, in eras of 400 years.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// 0 for Sunday.
int weekday_of(std::int64_t days_since_1970) {
    const std::int64_t weekday = (days_since_1970 + 4) % 7;  // 1970-01-01 was a Thursday
    return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

// The United States' rules of a year, from 1976 on as the C libraries keep them.
Change united_states_change(std::int64_t year, bool start) {
    Change change;
    change.kind = Change::Day::MonthWeekDay;
    change.day = 0;  // a Sunday
    if (year >= 2007) {
        change.month = start ? 3 : 11;
        change.week = start ? 2 : 1;
    } else {
        change.month = start ? 4 : 10;
        change.week = start && year >= 1987 ? 1 : 5;
    }
    return change;
}

// The day of the change in the year, as days since 1970.
std::int64_t change_day(std::int64_t year, const Change& change) {
    const std::int64_t new_year = days_from_civil(year, 1, 1);
    switch (change.kind) {
        case Change::Day::JulianWithoutLeap:
            return new_year + change.day - 1 + (is_leap(year) && change.day >= 60 ? 1 : 0);
        case Change::Day::JulianWithLeap:
            return new_year + change.day;
        case Change::Day::MonthWeekDay:
        case Change::Day::UnitedStates: {
            const std::int64_t first = days_from_civil(year, change.month, 1);
            int day = 1 + (change.day - weekday_of(first) + 7) % 7 + (change.week - 1) * 7;
            while (day > days_in_month(year, change.month)) day -= 7;
            return first + day - 1;
        }
    }
    return new_year;
}

// The moment, in seconds since 1970, at which the change happens in the year; its
// local time is counted in the offset that holds before it.
std::int64_t change_moment(std::int64_t year, Change change, bool start, std::int32_t west) {
    if (change.kind == Change::Day::UnitedStates) {
        const std::int32_t time = change.time_seconds;
        change = united_states_change(year, start);
        change.time_seconds = time;
    }
    return change_day(year, change) * seconds_per_day + change.time_seconds + west;
}

std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

}  // namespace

std::optional<TimeZoneRule> parse_time_zone_rule(std::string_view tz) {
    TimeZoneRule rule;
    if (names_greenwich(tz)) return rule;
    Cursor cursor{tz};
    if (!read_name(cursor) || !read_time(cursor, 24, &rule.standard_west_seconds)) {
        return std::nullopt;
    }
    if (cursor.done()) return rule;
    if (!read_name(cursor)) return std::nullopt;
    rule.has_daylight = true;
    rule.daylight_west_seconds = rule.standard_west_seconds - seconds_per_hour;
    if (!cursor.done() && cursor.peek() != ',' &&
        !read_time(cursor, 24, &rule.daylight_west_seconds)) {
        return std::nullopt;
    }
    if (cursor.take(',')) {
        if (!read_change(cursor, &rule.start) || !cursor.take(',') ||
            !read_change(cursor, &rule.end)) {
            return std::nullopt;
        }
    }
    if (!cursor.done()) return std::nullopt;
    return rule;
}

bool local_time_by_rule(const TimeZoneRule& rule, std::time_t time, std::tm* out) {
    const std::int64_t moment = time;
    bool daylight = false;
    if (rule.has_daylight) {
        // The year of the moment in Greenwich picks the year's changes, as the
        // C library does; a rule is the same every year, so either end of a
        // southern summer is met in the year it falls in.
        const std::int64_t year = civil_from_days(floor_divide(moment, seconds_per_day)).year;
        const std::int64_t start =
            change_moment(year, rule.start, true, rule.standard_west_seconds);
        const std::int64_t end = change_moment(year, rule.end, false, rule.daylight_west_seconds);
        daylight = start < end ? moment >= start && moment < end : moment >= start || moment < end;
    }
    const std::int64_t local =
        moment - (daylight ? rule.daylight_west_seconds : rule.standard_west_seconds);
    const std::int64_t days = floor_divide(local, seconds_per_day);
    const std::int64_t second_of_day = local - days * seconds_per_day;
    const CivilDate date = civil_from_days(days);
    if (date.year > INT_MAX || date.year - 1900 < INT_MIN) return false;
    *out = std::tm{};
    out->tm_year = static_cast<int>(date.year - 1900);
    out->tm_mon = date.month - 1;
    out->tm_mday = date.day;
    out->tm_hour = static_cast<int>(second_of_day / 3600);
    out->tm_min = static_cast<int>(second_of_day / 60 % 60);
    out->tm_sec = static_cast<int>(second_of_day % 60);
    out->tm_wday = weekday_of(days);
    out->tm_yday = static_cast<int>(days - days_from_civil(date.year, 1, 1));
    out->tm_isdst = daylight ? 1 : 0;
    return true;
}

bool utc_time(std::time_t time, std::tm* out) {
    return local_time_by_rule(TimeZoneRule{}, time, out);
}

}  // namespace tavro::platform
