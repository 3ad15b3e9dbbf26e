// Copying a byte range between files on POSIX: in the kernel with copy_file_range,
// which on XFS and btrfs shares the blocks instead of copying them, and through a
// large buffer where the kernel refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {
namespace {

// One large buffer makes the system calls' cost vanish beside the copying;
// where even that cannot be had, a small one on the stack does the same work.
constexpr std::size_t large_buffer_bytes = std::size_t{1} << 20;
constexpr std::size_t small_buffer_bytes = 16 * 1024;

// The kernel copies at most about 2 GiB in one call; asking for half of that at a
// time keeps every request within it on any kernel.
constexpr std::uint64_t kernel_request_bytes = std::uint64_t{1} << 30;

struct Positions {
    off_t in = 0;
    off_t out = 0;  // used only when out_is_file
    bool out_is_file = false;
    std::uint64_t left = 0;  // bytes still to copy
};

// One copy_file_range call; where the C library has none, the kernel refuses as an
// old Linux does (ENOSYS) and the buffer copy does all the work.
ssize_t copy_range_in_kernel(int in, off_t* in_at, int out, off_t* out_at, std::size_t bytes) {
#if TAVRO_HAVE_COPY_FILE_RANGE
    return copy_file_range(in, in_at, out, out_at, bytes, 0);
#else
    (void)in, (void)in_at, (void)out, (void)out_at, (void)bytes;
    errno = ENOSYS;
    return -1;
#endif
}

// Copies `bytes` of what is left in the kernel; false when the kernel stopped short:
// it refused (EXDEV, ENOSYS, EOPNOTSUPP, EINVAL...), failed, or met the end of in, or
// copies nothing on this file system. The buffer copy then takes the rest and tells
// which it was.
bool copy_in_kernel(int in, int out, Positions& at, std::uint64_t bytes) {
    while (bytes > 0) {
        const auto asked = static_cast<std::size_t>(std::min(bytes, kernel_request_bytes));
        const ssize_t n = copy_range_in_kernel(in, &at.in, out, &at.out, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes -= static_cast<std::uint64_t>(n);
        at.left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// A block is shared only when it starts on a block boundary in both files: where the
// two offsets agree within the block but stand inside one, the bytes up to the next
// boundary are copied on their own first, so that the rest starts on one.
void copy_sharing_blocks(int in, int out, Positions& at) {
    struct stat out_status;
    if (fstat(out, &out_status) != 0 || out_status.st_blksize <= 0) return;
    const off_t block = out_status.st_blksize;
    const off_t into_block = at.out % block;
    if ((at.in - at.out) % block == 0 && into_block != 0) {
        const auto head = std::min(at.left, static_cast<std::uint64_t>(block - into_block));
        if (!copy_in_kernel(in, out, at, head)) return;
    }
    copy_in_kernel(in, out, at, at.left);
}

CopyOutcome write_all(int out, Positions& at, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t n =
            at.out_is_file ? pwrite(out, bytes, length, at.out) : write(out, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CopyOutcome::WriteFailed;
        if (n == 0) {
            errno = ENOSPC;  // a write that takes nothing and says nothing: no room
            return CopyOutcome::WriteFailed;
        }
        const auto written = static_cast<std::size_t>(n);
        bytes += written;
        length -= written;
        at.in += n;
        if (at.out_is_file) at.out += n;
        at.left -= written;
    }
    return CopyOutcome::Copied;
}

CopyOutcome copy_through(char* buffer, std::size_t size, int in, int out, Positions& at) {
    while (at.left > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(at.left, size));
        const ssize_t got = pread(in, buffer, wanted, at.in);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return CopyOutcome::ReadFailed;
        if (got == 0) break;  // the end of in
        if (CopyOutcome r = write_all(out, at, buffer, static_cast<std::size_t>(got));
            r != CopyOutcome::Copied) {
            return r;
        }
    }
    return CopyOutcome::Copied;
}

CopyOutcome copy_through_buffer(int in, int out, Positions& at) {
    if (at.left == 0) return CopyOutcome::Copied;
    const std::unique_ptr<char[]> large(new (std::nothrow) char[large_buffer_bytes]);
    if (large) return copy_through(large.get(), large_buffer_bytes, in, out, at);
    char small[small_buffer_bytes];
    return copy_through(small, sizeof small, in, out, at);
}

}  // namespace

CopyOutcome copy_file_bytes(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
                            std::uint64_t* copied) {
    *copied = 0;
    if (std::fflush(out) != 0) return CopyOutcome::WriteFailed;
    const int in_descriptor = fileno(in);
    const int out_descriptor = fileno(out);
    struct stat out_status;
    if (fstat(out_descriptor, &out_status) != 0) return CopyOutcome::WriteFailed;

    Positions at;
    at.in = static_cast<off_t>(from);
    at.left = count;
    // A pipe or device takes the bytes in the order they come, at no offset.
    at.out_is_file = S_ISREG(out_status.st_mode);
    if (at.out_is_file) {
        at.out = lseek(out_descriptor, 0, SEEK_CUR);
        if (at.out < 0) return CopyOutcome::WriteFailed;
        copy_sharing_blocks(in_descriptor, out_descriptor, at);
    }
    const CopyOutcome outcome = copy_through_buffer(in_descriptor, out_descriptor, at);
    *copied = count - at.left;

    // Both copies went by explicit offsets, past the streams: they learn the new
    // positions from a seek, which also drops what in's buffer held.
    const int saved = errno;
    const bool in_placed = seek_stream(in, at.in, SEEK_SET);
    const bool out_placed = !at.out_is_file || seek_stream(out, at.out, SEEK_SET);
    if (outcome != CopyOutcome::Copied) {
        errno = saved;  // the failing call's error is the one to report
        return outcome;
    }
    if (!out_placed) return CopyOutcome::WriteFailed;
    return in_placed ? CopyOutcome::Copied : CopyOutcome::ReadFailed;
}

}  // namespace tavro::platform
