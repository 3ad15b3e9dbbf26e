// The lock protocol on POSIX that lets several runs share one archive: an
// advisory lock (flock) on the archive, or on its directory while the archive
// does not exist yet, taken with patience and checked against a replacement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {

using posix::close_keeping_errno;
using posix::directory_of;

namespace {

// Held from the moment it is taken until the run ends or gives it up; closing the
// descriptor releases the lock.
int archive_lock_descriptor = -1;
int directory_lock_descriptor = -1;

enum class Take { Held, Busy, Refused };

// A lock wanted with patience is asked for again after this pause.
constexpr long lock_poll_nanoseconds = 10 * 1000 * 1000;

// flock with patience: polled until the deadline when there is one, otherwise
// blocking. Interrupted waits go on; the run's handlers end the process.
Take take_lock(int descriptor, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        const int how = deadline ? LOCK_EX | LOCK_NB : LOCK_EX;
        if (flock(descriptor, how) == 0) return Take::Held;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Take::Refused;  // ENOLCK, EOPNOTSUPP, ...
        if (std::chrono::steady_clock::now() >= *deadline) return Take::Busy;
        struct timespec pause {
            0, lock_poll_nanoseconds
        };
        nanosleep(&pause, nullptr);
    }
}

UpdateLock lock_failed(Take take) {
    return take == Take::Busy ? UpdateLock::Busy : UpdateLock::Unavailable;
}

bool names_the_file(const char* name, int descriptor) {
    struct stat by_name, by_descriptor;
    return stat(name, &by_name) == 0 && fstat(descriptor, &by_descriptor) == 0 &&
           by_name.st_dev == by_descriptor.st_dev && by_name.st_ino == by_descriptor.st_ino;
}

}  // namespace

UpdateLock lock_for_update(const char* name, int patience_ms) {
    release_update_lock();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (patience_ms >= 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    }
    const std::string directory = directory_of(name);
    for (;;) {
        // The directory's lock is taken first, briefly, by every run: a run that
        // creates the archive holds it throughout, so that nobody takes its probe
        // for an archive.
        int in_directory = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (in_directory < 0) return UpdateLock::Unavailable;
        if (Take take = take_lock(in_directory, deadline); take != Take::Held) {
            close(in_directory);
            return lock_failed(take);
        }
        // O_NONBLOCK: a FIFO at the name must not stall the open.
        int archive = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (archive < 0) {
            if (errno != ENOENT) {
                close_keeping_errno(in_directory);
                return UpdateLock::Unavailable;
            }
            directory_lock_descriptor = in_directory;
            return UpdateLock::Held;
        }
        Take take = take_lock(archive, std::chrono::steady_clock::now());
        if (take == Take::Busy) {
            // Another run updates it: wait for that run without holding up others.
            close(in_directory);
            in_directory = -1;
            take = take_lock(archive, deadline);
        }
        if (in_directory >= 0) close(in_directory);
        if (take != Take::Held) {
            close(archive);
            return lock_failed(take);
        }
        if (names_the_file(name, archive)) {
            archive_lock_descriptor = archive;
            return UpdateLock::Held;
        }
        close(archive);  // replaced while we waited: lock the new one
    }
}

void release_update_lock() {
    for (int* descriptor : {&archive_lock_descriptor, &directory_lock_descriptor}) {
        if (*descriptor >= 0) close(*descriptor);
        *descriptor = -1;
    }
}

}  // namespace tavro::platform
