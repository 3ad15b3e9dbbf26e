// Streams on POSIX: archives opened without waiting on a FIFO, 64-bit positions,
// standard output as an archive, the temporary file (created exclusively, or
// without a name and named at the end) and the flush to the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {

using posix::close_keeping_errno;
using posix::directory_of;

namespace {

bool stdout_was_closed = false;

}  // namespace

void hold_standard_descriptors() {
    // In order, so that each open takes the lowest free number: the one closed.
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        const int flags = (descriptor == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY;
        const int held = open("/dev/null", flags);
        if (held >= 0 && held != descriptor) close(held);
        if (descriptor == 1) stdout_was_closed = true;
    }
}

std::FILE* open_stream(const char* name, const char* mode) {
    return std::fopen(name, mode);
}

std::FILE* open_regular_stream(const char* name, bool* not_regular) {
    *not_regular = false;
    const int descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat s;
    if (fstat(descriptor, &s) != 0) {
        close_keeping_errno(descriptor);
        return nullptr;
    }
    if (!S_ISREG(s.st_mode)) {
        close(descriptor);
        *not_regular = true;
        errno = S_ISDIR(s.st_mode) ? EISDIR : ESPIPE;
        return nullptr;
    }
    // Reads then wait for the disk as those of any file do.
    std::FILE* stream = fcntl(descriptor, F_SETFL, 0) == 0 ? fdopen(descriptor, "rb") : nullptr;
    if (stream == nullptr) close_keeping_errno(descriptor);
    return stream;
}

bool seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence) == 0;
}

std::int64_t stream_position(std::FILE* stream) {
    return static_cast<std::int64_t>(ftello(stream));
}

std::FILE* open_stdout_stream() {
    // A held standard output is refused as the closed one it stands for.
    if (stdout_was_closed) {
        errno = EBADF;
        return nullptr;
    }
    return fdopen(1, "wb");
}

std::int64_t prepare_stdout_for_archive() {
    struct stat s;
    if (fstat(1, &s) != 0 || !S_ISREG(s.st_mode)) return 0;
    int flags = fcntl(1, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) != 0) {
        if (s.st_size != 0) return s.st_size;
        fcntl(1, F_SETFL, flags & ~O_APPEND);
    }
    off_t position = lseek(1, 0, SEEK_CUR);
    return position > 0 ? static_cast<std::int64_t>(position) : 0;
}

bool stream_is_pipe_or_device(std::FILE* stream) {
    const int descriptor = fileno(stream);
    struct stat s;
    if (descriptor < 0 || fstat(descriptor, &s) != 0) return false;
    return !S_ISREG(s.st_mode);
}

std::FILE* create_exclusive(const char* name, bool* name_taken) {
    *name_taken = false;
    int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *name_taken = errno == EEXIST;
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, "wb");
    if (stream == nullptr) {
        int saved = errno;
        close(descriptor);
        unlink(name);
        errno = saved;
    }
    return stream;
}

std::FILE* create_unnamed_beside(const char* name) {
#if TAVRO_HAVE_O_TMPFILE
    const std::string directory = directory_of(name);
    int descriptor = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0) return nullptr;
    // Naming it at the end goes through /proc when the process may not link by
    // descriptor directly; without either, a named file is the only safe choice.
    const std::string via_proc = "/proc/self/fd/" + std::to_string(descriptor);
    if (access(via_proc.c_str(), F_OK) != 0) {
        close_keeping_errno(descriptor);
        return nullptr;
    }
    std::FILE* stream = fdopen(descriptor, "wb");
    if (stream == nullptr) close_keeping_errno(descriptor);
    return stream;
#else
    // No unnamed files here: the caller makes a named temporary file instead.
    (void)name;
    return nullptr;
#endif
}

bool posix::link_unnamed_file(int descriptor, const char* name) {
#if TAVRO_HAVE_O_TMPFILE
#if TAVRO_HAVE_AT_EMPTY_PATH
    if (linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
#endif
    const std::string via_proc = "/proc/self/fd/" + std::to_string(descriptor);
    return linkat(AT_FDCWD, via_proc.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
#else
    // No file is made without a name here.
    (void)descriptor;
    (void)name;
    errno = ENOTSUP;
    return false;
#endif
}

bool give_name(std::FILE* stream, const char* name, bool* name_taken) {
    const bool named = posix::link_unnamed_file(fileno(stream), name);
    *name_taken = !named && errno == EEXIST;
    return named;
}

bool sync_stream(std::FILE* stream) {
    if (std::fflush(stream) != 0) return false;
    // EINVAL: the file system has no flush to wait for, which is not a failure.
    return fsync(fileno(stream)) == 0 || errno == EINVAL;
}

bool sync_file(const char* name) {
    int descriptor = open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool synced = fsync(descriptor) == 0 || errno == EINVAL;
    int saved = errno;
    close(descriptor);
    errno = saved;
    return synced;
}

}  // namespace tavro::platform
