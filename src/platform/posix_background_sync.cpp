// What the background sync's thread asks of POSIX: the write-back of a range
// (sync_file_range) and the flush of a file's data (fdatasync; fsync where there is
// none), on the file's descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

// Starts the write-back of a range without waiting for it; false where it did not
// start, or where the system has no such call.
bool begin_write_back(int descriptor, std::uint64_t from, std::uint64_t length) {
#if TAVRO_HAVE_SYNC_FILE_RANGE
    return sync_file_range(descriptor, static_cast<off_t>(from), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) == 0;
#else
    (void)descriptor;
    (void)from;
    (void)length;
    return false;
#endif
}

}  // namespace

std::uint64_t start_writeback(std::FILE* stream, std::uint64_t from) {
    const int descriptor = fileno(stream);
    const int saved = errno;
    const std::uint64_t end = written_end(descriptor);
    std::uint64_t started = from;
    if (end > from && begin_write_back(descriptor, from, end - from)) started = end;
    errno = saved;  // a head start that failed is no error of the run
    return started;
}

int background_sync_file(std::FILE* stream) {
    return fileno(stream);
}

std::uint64_t written_end(int file) {
    const int saved = errno;
    const off_t end = lseek(file, 0, SEEK_CUR);
    errno = saved;
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

bool write_back_for_round(int file, std::uint64_t from, std::uint64_t length) {
    const int saved = errno;
    // Without head starts every round flushes.
    const bool begun = begin_write_back(file, from, length) || !TAVRO_HAVE_SYNC_FILE_RANGE;
    errno = saved;  // a head start that failed is no error of the run
    return begun;
}

int sync_file_data(int file) {
#if TAVRO_HAVE_FDATASYNC
    const bool synced = fdatasync(file) == 0;
#else
    const bool synced = fsync(file) == 0;
#endif
    // EINVAL: the file system has no flush to wait for, which is not a failure.
    return synced || errno == EINVAL ? 0 : errno;
}

}  // namespace tavro::platform
