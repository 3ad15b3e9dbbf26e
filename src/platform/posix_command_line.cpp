// The command line and the environment on POSIX: the words main received are
// already the system's own, and the command tail is rebuilt from them.
#include <cstdlib>
#include <string>

#include "platform/platform.h"

extern char** environ;

namespace tavro::platform {

namespace {

std::string recorded_command_line;

}  // namespace

void take_native_arguments(int&, char**&) {}

void record_command_line(int argc, char** argv) {
    recorded_command_line.clear();
    for (int i = 1; i < argc; ++i) {
        recorded_command_line += ' ';
        recorded_command_line += argv[i];
    }
}

const std::string& raw_command_line() {
    return recorded_command_line;
}

const char* get_env(const char* name) {
    return std::getenv(name);
}

char** environment() {
    return environ;
}

}  // namespace tavro::platform
