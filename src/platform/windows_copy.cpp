// Copying a byte range between files on Windows: through a large buffer, with the
// streams' own reads and writes (the system has no copy in the kernel that shares
// blocks with the old archive's).
#include <cerrno>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

// One buffer of a mebibyte makes the calls' cost vanish beside the copying; where
// even that cannot be had, a small one on the stack does the same work.
constexpr std::size_t large_buffer_bytes = std::size_t{1} << 20;
constexpr std::size_t small_buffer_bytes = 16 * 1024;

CopyOutcome copy_through(char* buffer, std::size_t size, std::FILE* in, std::FILE* out,
                         std::uint64_t count, std::uint64_t* copied) {
    while (*copied < count) {
        const std::uint64_t left = count - *copied;
        const std::size_t wanted = left < size ? static_cast<std::size_t>(left) : size;
        const std::size_t got = std::fread(buffer, 1, wanted, in);
        if (got == 0) return std::ferror(in) ? CopyOutcome::ReadFailed : CopyOutcome::Copied;
        const std::size_t put = std::fwrite(buffer, 1, got, out);
        *copied += put;
        if (put != got) {
            explain_short_write(out);
            return CopyOutcome::WriteFailed;
        }
    }
    return CopyOutcome::Copied;
}

}  // namespace

CopyOutcome copy_file_bytes(std::FILE* in, std::uint64_t from, std::FILE* out, std::uint64_t count,
                            std::uint64_t* copied) {
    *copied = 0;
    if (std::fflush(out) != 0) return CopyOutcome::WriteFailed;
    if (!seek_stream(in, static_cast<std::int64_t>(from), SEEK_SET)) {
        return CopyOutcome::ReadFailed;
    }
    const std::unique_ptr<char[]> large(new (std::nothrow) char[large_buffer_bytes]);
    if (large) return copy_through(large.get(), large_buffer_bytes, in, out, count, copied);
    char small[small_buffer_bytes];
    return copy_through(small, sizeof small, in, out, count, copied);
}

}  // namespace tavro::platform
