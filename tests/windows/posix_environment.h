#pragma once
// setenv and unsetenv for the unit tests shared with the Linux build, on the
// Windows C runtime's _putenv_s (an empty value removes the variable there).
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}
