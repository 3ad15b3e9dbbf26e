// Writing a file through all its links on POSIX: opened in place without
// truncating, its space reserved first, its size set at the end, or its blocks
// shared with the new contents in one call.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if TAVRO_HAVE_LINUX_FS_H
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {

using posix::close_keeping_errno;

// Existing contents stay until written over, so after a shorter result the old tail remains until
// set_file_size cuts it; a missing file is created empty.
std::FILE* open_for_overwrite(const char* name) {
    int descriptor = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) return nullptr;
    std::FILE* stream = fdopen(descriptor, "r+b");
    if (stream == nullptr) {
        // fdopen takes over the descriptor only when it succeeds, so here it is still ours to
        // close.
        close_keeping_errno(descriptor);
        return nullptr;
    }
    // Must come before any other use of the stream.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

Reservation reserve_space(std::FILE* stream, std::int64_t bytes) {
    if (bytes <= 0) return Reservation::Reserved;
#if TAVRO_HAVE_FALLOCATE
    if (std::fflush(stream) != 0) return Reservation::NoRoom;
    for (;;) {
        // Blocks are allocated from offset 0 but the size stays: a 10-byte file with 4096 reserved
        // still reports 10.
        if (fallocate(fileno(stream), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
            return Reservation::Reserved;
        }
        if (errno == EINTR) continue;
        // Every other error counts as no room, EFBIG as well as ENOSPC.
        return errno == EOPNOTSUPP || errno == ENOSYS ? Reservation::Unsupported
                                                      : Reservation::NoRoom;
    }
#else
    (void)stream;
    return Reservation::Unsupported;
#endif
}

bool set_file_size(std::FILE* stream, std::int64_t bytes) {
    if (std::fflush(stream) != 0) return false;
    for (;;) {
        // Cuts the file or extends it with zeros; the stream's position does not move.
        if (ftruncate(fileno(stream), static_cast<off_t>(bytes)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool share_contents(std::FILE* to, std::FILE* from) {
#if TAVRO_HAVE_LINUX_FS_H && defined(FICLONE)
    // The clone sees only what the kernel holds, so both streams' buffers go out first.
    if (std::fflush(to) != 0 || std::fflush(from) != 0) return false;
    for (;;) {
        if (ioctl(fileno(to), FICLONE, fileno(from)) == 0) return true;
        if (errno != EINTR) return false;
    }
#else
    (void)to;
    (void)from;
    return false;
#endif
}

}  // namespace tavro::platform
