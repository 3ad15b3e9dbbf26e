// What the POSIX files of the platform layer share: the directory part of a name
// and a close that keeps the error being reported.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/posix_support.h"

namespace tavro::platform {

namespace posix {

std::string directory_of(std::string_view name) {
    std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(name.substr(0, slash));
}

void close_keeping_errno(int descriptor) {
    int saved = errno;
    close(descriptor);
    errno = saved;
}

}  // namespace posix

}  // namespace tavro::platform
