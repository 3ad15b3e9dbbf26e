// The in-memory input file and the checks of the archive fuzz targets.
#include "archive_fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/errors.h"
#include "driver/run_state.h"
#include "files/patterns.h"

namespace tavro::fuzz {

// Gives the archive fuzz targets their input as a file that exists only in memory, and aborts the
// process when a check fails. The constructor fills a memfd and builds its /proc/self/fd path,
// which is good only while the object keeps the descriptor open.
bool expect_refusal = false;

void fail(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

MemoryFile::MemoryFile(const std::uint8_t* data, std::size_t size) {
    fd_ = memfd_create("tavro_fuzz", 0);
    check(fd_ >= 0, "fuzz", "memfd_create");
    // write may take fewer bytes than asked, so the loop continues from what was accepted.
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd_, data + done, size - done);
        check(n > 0, "fuzz", "write to memfd");
        done += static_cast<std::size_t>(n);
    }
    name_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
    close(fd_);
}

std::vector<std::uint8_t> MemoryFile::contents() const {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[16384];
    for (off_t at = 0;;) {
        // Reads at an explicit offset, so the descriptor's own position does not matter.
        const ssize_t n = pread(fd_, chunk, sizeof chunk, at);
        check(n >= 0, "fuzz", "read from memfd");
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        at += n;
    }
    return bytes;
}

void quiet_messages() {
    std::FILE* null_stream = std::fopen("/dev/null", "w");
    check(null_stream != nullptr, "fuzz", "cannot open /dev/null");
    // The stream stays open because later messages are written to it.
    set_message_stream(null_stream);
}

}  // namespace tavro::fuzz
