// Time on POSIX: local times from the C library, once TZ is known to be a rule
// or a zone file it reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/time_zone_rule.h"

namespace tavro::platform {

namespace {

// Whether TZ names a zone file that the C library reads: after an optional ":",
// a path, or a name within TZDIR or the system's zone folder.
bool names_zone_file(std::string_view tz) {
    if (tz.starts_with(':')) tz.remove_prefix(1);
    if (tz.empty()) return false;
    std::string path;
    if (tz.front() != '/') {
        const char* folder = std::getenv("TZDIR");
        path = folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo";
        path += '/';
    }
    path += tz;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return false;
    char magic[4];
    const bool zone_file = read(descriptor, magic, sizeof magic) == sizeof magic &&
                           std::memcmp(magic, "TZif", sizeof magic) == 0;
    close(descriptor);
    return zone_file;
}

}  // namespace

bool init_time_zone() {
    tzset();
    // The C library gives local times in every form it knows; the program only
    // tells whether TZ is one of them.
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || *tz == '\0') return true;
    return parse_time_zone_rule(tz).has_value() || names_zone_file(tz);
}

bool local_time(std::time_t time, std::tm* out) {
    return localtime_r(&time, out) != nullptr;
}

std::time_t current_time() {
    return std::time(nullptr);
}

}  // namespace tavro::platform
