// The lock protocol on POSIX that lets several runs share one archive: an
// advisory lock (flock) on the archive, taken with patience and checked against a
// replacement. Where no archive exists yet, the run that creates it puts an empty
// archive at its name, locked before it gets the name, and locks that: runs on
// the same name wait for it, runs on other names in the folder never do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// The placeholder this run put at the name of the archive it creates, kept ready
// for its removal by the interrupt handler: the name in a fixed buffer, the file's
// identity, and whether there is one. A name that does not fit is not kept.
constexpr std::size_t placeholder_name_bytes = 4096;
char placeholder_name[placeholder_name_bytes];
dev_t placeholder_device = 0;
ino_t placeholder_serial = 0;
std::atomic<bool> placeholder_kept{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// An archive without entries or comment: its end record alone, all counts and
// offsets 0. Every reader takes it as an archive that holds nothing, and so does
// this program's: a run that finds it (one a killed run left) creates the archive
// as though none were there.
constexpr unsigned char empty_archive[22] = {'P', 'K', 5, 6};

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

bool write_empty_archive(int descriptor) {
    for (;;) {
        const ssize_t written = write(descriptor, empty_archive, sizeof empty_archive);
        if (written == static_cast<ssize_t>(sizeof empty_archive)) return true;
        if (written < 0 && errno == EINTR) continue;
        if (written >= 0) errno = ENOSPC;
        return false;
    }
}

// A file for the placeholder, without a name where the system allows (O_TMPFILE)
// and `unnamed` asks for it, else under a fresh temporary name in the folder, whose
// name then goes to *temporary. Mode 0666 less the umask, as any new file of the
// user's.
int open_placeholder_file(const char* name, bool unnamed, std::string* temporary) {
    const std::string folder = directory_of(name);
    temporary->clear();
#if TAVRO_HAVE_O_TMPFILE
    if (unnamed) {
        const int descriptor = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (descriptor >= 0) return descriptor;
    }
#else
    (void)unnamed;
#endif
    for (int attempt = 0; attempt < 8; ++attempt) {
        *temporary = folder + "/zi" + random_name_characters();
        const int named =
            open(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (named >= 0 || errno != EEXIST) return named;
    }
    return -1;
}

// Gives the placeholder the archive's name, which must be free; EEXIST when it is not.
bool name_placeholder(int descriptor, const std::string& temporary, const char* name) {
    if (!temporary.empty()) return rename_to_free_name(temporary.c_str(), name);
    return posix::link_unnamed_file(descriptor, name);
}

void keep_placeholder(const char* name, int descriptor) {
    struct stat s;
    const std::size_t length = std::strlen(name);
    if (length >= placeholder_name_bytes || fstat(descriptor, &s) != 0) return;
    std::memcpy(placeholder_name, name, length + 1);
    placeholder_device = s.st_dev;
    placeholder_serial = s.st_ino;
    placeholder_kept = true;
}

enum class Placeholder { Made, Taken, Failed };

// Puts a locked empty archive at the free name: locked before it has the name, so
// that no other run can take it for an archive it may update meanwhile. Taken: the
// name was taken first. Failed (errno set): the folder cannot hold it, or the file
// cannot be locked; the run then goes on unlocked, as where locks are refused.
Placeholder make_placeholder(const char* name, int* placed, bool unnamed = true) {
    std::string temporary;
    const int descriptor = open_placeholder_file(name, unnamed, &temporary);
    if (descriptor < 0) return Placeholder::Failed;
    const auto discard = [&] {
        if (!temporary.empty()) unlink(temporary.c_str());
        close_keeping_errno(descriptor);
    };
    if (!write_empty_archive(descriptor) || flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        discard();
        return Placeholder::Failed;
    }
    // The handler learns of the placeholder in the moment it gets its name.
    hold_interrupts();
    const bool named = name_placeholder(descriptor, temporary, name);
    const int error = errno;
    if (named) keep_placeholder(name, descriptor);
    release_interrupts();
    if (!named) {
        const bool was_unnamed = temporary.empty();
        discard();
        errno = error;
        if (error == EEXIST) return Placeholder::Taken;
        // A file without a name that cannot be given one: a named one can.
        return was_unnamed ? make_placeholder(name, placed, false) : Placeholder::Failed;
    }
    *placed = descriptor;
    return Placeholder::Made;
}

}  // namespace

UpdateLock lock_for_update(const char* name, int patience_ms) {
    release_update_lock();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (patience_ms >= 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    }
    for (;;) {
        // O_NONBLOCK: a FIFO at the name must not stall the open.
        int archive = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        Take take = Take::Held;
        if (archive >= 0) {
            take = take_lock(archive, deadline);
        } else if (errno != ENOENT || !name_is_free(name)) {
            // A link that leads nowhere was put at the name since it was followed:
            // the run goes on unlocked, and the kernel's own rules judge that link.
            return UpdateLock::Unavailable;
        } else {
            switch (make_placeholder(name, &archive)) {
                case Placeholder::Made:
                    break;  // locked already
                case Placeholder::Taken:
                    continue;  // another run's, made in the meantime: wait for it
                case Placeholder::Failed:
                    return UpdateLock::Unavailable;
            }
        }
        if (take != Take::Held) {
            close(archive);
            return lock_failed(take);
        }
        if (names_the_file(name, archive)) {
            archive_lock_descriptor = archive;
            return UpdateLock::Held;
        }
        close(archive);  // replaced or removed while we waited: lock what is there now
    }
}

void release_update_lock() {
    placeholder_kept = false;
    if (archive_lock_descriptor >= 0) close(archive_lock_descriptor);
    archive_lock_descriptor = -1;
}

void remove_update_placeholder() {
    if (!placeholder_kept.exchange(false)) return;
    // Only while the name still holds it: once the new archive has replaced it,
    // or anything else has, the name is left alone.
    struct stat s;
    if (lstat(placeholder_name, &s) == 0 && s.st_dev == placeholder_device &&
        s.st_ino == placeholder_serial) {
        unlink(placeholder_name);
    }
}

}  // namespace tavro::platform
