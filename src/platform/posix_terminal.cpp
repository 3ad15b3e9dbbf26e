// The terminal on POSIX: whether a stream is one, its width, and its character
// set; messages go to it as bytes.
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tavro::platform {

bool stdout_is_terminal() {
    return isatty(1) == 1;
}
bool stdin_is_terminal() {
    return isatty(0) == 1;
}
bool stderr_is_terminal() {
    return isatty(2) == 1;
}

unsigned terminal_columns(bool on_stderr) {
    struct winsize size {};
    if (ioctl(on_stderr ? 2 : 1, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool terminal_erases_lines(bool) {
    return true;  // every terminal a POSIX system drives does
}

void set_binary_mode(int) {}

bool terminal_is_utf8() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    bool utf8 = codeset != nullptr &&
                (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

void write_text(std::FILE* stream, const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stream);
}

}  // namespace tavro::platform
