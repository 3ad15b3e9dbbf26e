#pragma once
// What the files that copy and replace share: keeping the error of a failed call
// while its failure path tidies up.
#include "platform/platform.h"

namespace tavro::files {

// Failure paths tidy up after the call that failed; the caller reports that call's
// error text, so the tidying must not replace it.
class ErrorKept {
public:
    ErrorKept() : saved_(platform::last_error_number()) {}
    ~ErrorKept() { platform::set_last_error_number(saved_); }
    ErrorKept(const ErrorKept&) = delete;
    ErrorKept& operator=(const ErrorKept&) = delete;

private:
    int saved_;
};

}  // namespace tavro::files
