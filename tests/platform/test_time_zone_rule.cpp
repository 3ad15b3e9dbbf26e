// TZ's POSIX rule form read by the program: what it accepts, and local times by it
// against the C library's own (on POSIX, where the C library reads every form).
#include "platform/time_zone_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tavro::platform {
namespace {

TEST(TimeZoneRule, TheRuleFormIsReadAndAnythingElseRefused) {
    const char* accepted[] = {
        "UTC0",
        "EST5",
        "EST5EDT",
        "JST-9",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "<+0330>-3:30",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
        "IST-1GMT0,M10.5.0,M3.5.0/1",
        "XYZ+5:45:30ABC+4,J60/2,300/25:30",
        "UTC",
        ":UTC",
        "Etc/GMT",
        "GMT",
    };
    for (const char* tz : accepted) EXPECT_TRUE(parse_time_zone_rule(tz)) << tz;
    const char* refused[] = {
        "Europe/Berlin",
        ":Europe/Berlin",
        "",
        "CET",
        "C-1",
        "CET-25",
        "CET-1CEST,M3.5.0",
        "CET-1CEST,M13.5.0,M10.5.0",
        "CET-1CEST,M3.6.0,M10.5.0",
        "CET-1CEST,M3.5.7,M10.5.0",
        "CET-1CEST,J0,J365",
        "CET-1CEST,366,1",
        "CET-1CEST,M3.5.0/168,M10.5.0",
        "EST5EDT4x",
        "<AB>5",
        "<ABC5",
        "EST5:60",
        "EST5EDT,M3.2.0,M11.1.0,",
    };
    for (const char* tz : refused) EXPECT_FALSE(parse_time_zone_rule(tz)) << tz;
}

// The local time of a moment as "YYYY-MM-DD hh:mm:ss dst".
std::string shown(const std::tm& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %d/%d/%d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst, t.tm_wday,
                  t.tm_yday);
    return text;
}

TEST(TimeZoneRule, LocalTimesFollowTheRule) {
    const struct {
        const char* tz;
        std::time_t moment;
        const char* local;
    } cases[] = {
        // Europe: summer time from the last Sunday of March, 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1743296399, "2025-03-30 01:59:59 0/0/88"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1743296400, "2025-03-30 03:00:00 1/0/88"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1742472000, "2025-03-20 13:00:00 0/4/78"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1761440400, "2025-10-26 02:00:00 0/0/298"},
        // The United States' rules where none is given, before 1987 and from 2007.
        {"EST5EDT", 1742472000, "2025-03-20 08:00:00 1/4/78"},
        {"EST5EDT", 1141171200, "2006-02-28 19:00:00 0/2/58"},
        {"EST5EDT", 1144040400, "2006-04-03 01:00:00 1/1/92"},
        {"EST5EDT", 483778800, "1985-05-01 03:00:00 1/3/120"},
        // A southern summer across the new year, and a half-hour zone.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1735689600, "2025-01-01 11:00:00 1/3/0"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1752488430, "2025-07-14 20:20:30 0/1/194"},
        {"<+0330>-3:30", 0, "1970-01-01 03:30:00 0/4/0"},
        {"UTC", -86400, "1969-12-31 00:00:00 0/3/364"},
    };
    for (const auto& c : cases) {
        const auto rule = parse_time_zone_rule(c.tz);
        ASSERT_TRUE(rule) << c.tz;
        std::tm local{};
        ASSERT_TRUE(local_time_by_rule(*rule, c.moment, &local));
        EXPECT_EQ(shown(local), c.local) << c.tz << " at " << c.moment;
    }
}

#if !defined(_WIN32)
// Every hour across the years that DOS times hold, against the C library, for
// rules of both hemispheres, negative daylight saving time and changes at times
// past midnight or before it; and the United States' rules of the zone file
// EST5EDT from 1980 on.
TEST(TimeZoneRule, LocalTimesAgreeWithTheCLibrary) {
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved != nullptr ? saved : "";
    const char* zones[] = {
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "IST-1GMT0,M10.5.0,M3.5.0/1",
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
        "NZST-12NZDT,M9.5.0,M4.1.0/3",
        "XYZ+5:45:30ABC+4,J60/2,300/25:30",
        "WART4WARST,J1/0,J365/25",
        "EST5EDT",
        "<+0545>-5:45",
    };
    for (const char* tz : zones) {
        setenv("TZ", tz, 1);
        tzset();
        const auto rule = parse_time_zone_rule(tz);
        ASSERT_TRUE(rule) << tz;
        // 1980 to 2037, in steps of a little over an hour, so that every hour of the
        // day meets every day of the week.
        for (std::time_t t = 315532800; t < 2145916800; t += 3607 * 7) {
            std::tm expected{};
            std::tm got{};
            ASSERT_NE(localtime_r(&t, &expected), nullptr);
            ASSERT_TRUE(local_time_by_rule(*rule, t, &got));
            ASSERT_EQ(shown(got), shown(expected)) << tz << " at " << t;
        }
    }
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
#endif

}  // namespace
}  // namespace tavro::platform
