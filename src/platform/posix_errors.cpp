// Errors on POSIX: errno and its texts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tavro::platform {

namespace {

// strerror_r in both of its forms: the GNU one returns the text (in the buffer or
// a static one), the POSIX one fills the buffer and returns 0.
[[maybe_unused]] const char* strerror_r_text(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* strerror_r_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

}  // namespace

const char* last_error_text() {
    return std::strerror(errno);
}

int last_error_number() {
    return errno;
}

std::string error_text(int number) {
    char buffer[256];
    buffer[0] = '\0';
    return strerror_r_text(strerror_r(number, buffer, sizeof buffer), buffer);
}

void explain_short_write(std::FILE*) {}

void set_last_error_file_too_big() {
    errno = EFBIG;
}

void set_last_error_too_many_links() {
    errno = ELOOP;
}

void set_last_error_number(int number) {
    errno = number;
}

}  // namespace tavro::platform
