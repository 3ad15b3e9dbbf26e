// The platform services on POSIX: the command line, the terminal, the signals,
// streams and the temporary file, writing through links, the CPUs and memory,
// input files, the file system, time and errors. DOS attributes are derived from
// the file's status, directory searches are read whole and delivered sorted, and
// the temporary file is created exclusively so nothing planted at its name can
// redirect the write. The background sync thread lives in
// posix_background_sync.cpp, the lock of several runs on one archive in
// posix_locks.cpp, the range copy in posix_copy.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if TAVRO_HAVE_LINUX_FS_H
#include <linux/fs.h>
#endif
#if TAVRO_HAVE_MALLOPT
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/dir_search.h"
#include "platform/planned_read_failure.h"
#include "platform/platform.h"
#include "platform/posix_support.h"
#include "platform/random_names.h"
#include "platform/time_zone_rule.h"

extern char** environ;

namespace tavro::platform {
namespace {

std::string recorded_command_line;

constexpr std::uint32_t dos_read_only = 0x01;
constexpr std::uint32_t dos_hidden = 0x02;
constexpr std::uint32_t dos_system = 0x04;
constexpr std::uint32_t dos_directory = 0x10;
constexpr std::uint32_t dos_archive = 0x20;

// strerror_r in both of its forms: the GNU one returns the text (in the buffer or
// a static one), the POSIX one fills the buffer and returns 0.
[[maybe_unused]] const char* strerror_r_text(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* strerror_r_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

void fill_status(const struct stat& s, FileStatus* status) {
    status->mode = static_cast<std::uint32_t>(s.st_mode);
    status->serial = static_cast<std::uint64_t>(s.st_ino);
    status->device = static_cast<std::uint64_t>(s.st_dev);
    status->owner = static_cast<std::uint32_t>(s.st_uid);
    status->group = static_cast<std::uint32_t>(s.st_gid);
    status->link_count = static_cast<std::uint64_t>(s.st_nlink);
    status->size = static_cast<std::int64_t>(s.st_size);
    status->access_time = s.st_atime;
    status->modification_time = s.st_mtime;
    status->change_time = s.st_ctime;
    status->is_directory = S_ISDIR(s.st_mode);
    status->is_regular = S_ISREG(s.st_mode);
}

// The last component of a name, ignoring trailing slashes.
std::string_view last_component(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_hidden_name(std::string_view component) {
    return component.size() > 0 && component[0] == '.' && component != "." && component != "..";
}

std::uint32_t attributes_from(const struct stat& s, std::string_view name) {
    std::uint32_t attributes = 0;
    if (S_ISDIR(s.st_mode)) {
        attributes |= dos_directory;
    } else if (S_ISREG(s.st_mode)) {
        attributes |= dos_archive;
    } else {
        attributes |= dos_system;
    }
    if ((s.st_mode & S_IWUSR) == 0) attributes |= dos_read_only;
    if (is_hidden_name(last_component(name))) attributes |= dos_hidden;
    return attributes;
}

// SIGINT and SIGTERM, the signals the interrupt handler takes. Built on every call
// (no static to initialise), since the handler itself may need it.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
// How many holds of the interrupts are open; only the outermost blocks and unblocks.
int interrupt_holds = 0;

}  // namespace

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

using posix::close_keeping_errno;
using posix::directory_of;

void take_native_arguments(int&, char**&) {}

void record_command_line(int argc, char** argv) {
    recorded_command_line.clear();
    for (int i = 1; i < argc; ++i) {
        recorded_command_line += ' ';
        recorded_command_line += argv[i];
    }
}

const std::string& raw_command_line() {
    return recorded_command_line;
}

const char* get_env(const char* name) {
    return std::getenv(name);
}

char** environment() {
    return environ;
}

bool stdout_is_terminal() {
    return isatty(1) == 1;
}
bool stdin_is_terminal() {
    return isatty(0) == 1;
}
bool stderr_is_terminal() {
    return isatty(2) == 1;
}

unsigned terminal_columns(bool on_stderr) {
    struct winsize size {};
    if (ioctl(on_stderr ? 2 : 1, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool terminal_erases_lines(bool) {
    return true;  // every terminal a POSIX system drives does
}

void set_binary_mode(int) {}

bool terminal_is_utf8() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    bool utf8 = codeset != nullptr &&
                (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

void write_text(std::FILE* stream, const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stream);
}

void install_interrupt_handlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = handled_signals();
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

namespace {

// The moment the ending's writes give up, in CLOCK_MONOTONIC nanoseconds; 0 until
// the first of them. Lock-free, so that the handler may share it.
std::atomic<std::int64_t> ending_deadline_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for the descriptor to take bytes no longer than the ending's deadline.
void write_bounded(int descriptor, const char* text, std::size_t length) {
    std::int64_t deadline = ending_deadline_ns.load();
    if (deadline == 0) {
        deadline = monotonic_ns() + std::int64_t{ending_patience_ms} * 1000000;
        ending_deadline_ns.store(deadline);
    }
    // A pipe that polls writable has room for a page, a terminal for a line: pieces
    // this small then go in without waiting.
    constexpr std::size_t piece_bytes = 512;
    while (length > 0) {
        const std::int64_t left_ns = deadline - monotonic_ns();
        if (left_ns <= 0) return;
        struct pollfd target {
            descriptor, POLLOUT, 0
        };
        const int ready = poll(&target, 1, static_cast<int>((left_ns + 999999) / 1000000));
        if (ready < 0 && errno == EINTR) continue;
        // POLLERR: nobody can read it any more, and a write would raise SIGPIPE.
        if (ready <= 0 || (target.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        const ssize_t written = write(descriptor, text, std::min(length, piece_bytes));
        if (written <= 0) {
            if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void write_stderr_bounded(const char* text, std::size_t length) {
    write_bounded(2, text, length);
}
void write_stdout_bounded(const char* text, std::size_t length) {
    write_bounded(1, text, length);
}

void remove_file_raw(const char* name) {
    unlink(name);
}

void exit_now(int status) {
    _exit(status);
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

void hold_interrupts() {
    if (interrupt_holds++ == 0) {
        const sigset_t handled = handled_signals();
        sigprocmask(SIG_BLOCK, &handled, nullptr);
    }
}

void release_interrupts() {
    if (interrupt_holds > 0 && --interrupt_holds == 0) {
        const sigset_t handled = handled_signals();
        sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    }
}

bool interrupts_held() {
    return interrupt_holds > 0;
}

unsigned usable_cpu_count() {
#if TAVRO_HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
#else
    // Without an affinity mask every CPU that is online may run the process.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    unsigned cpus = count > 0 ? static_cast<unsigned>(count) : 1;
    // A container's CPU quota (docker --cpus=2) gives that many CPUs' time only.
    if (const unsigned quota = posix::control_group_cpu_limit(); quota != 0) {
        cpus = std::min(cpus, quota);
    }
    return cpus;
}

std::uint64_t available_memory_bytes() {
#if TAVRO_HAVE_AVPHYS_PAGES
    const long pages = sysconf(_SC_AVPHYS_PAGES);
#else
    // Unknown: the caller then sizes its buffers without the figure.
    const long pages = 0;
#endif
    const long page_size = sysconf(_SC_PAGESIZE);
    std::uint64_t free = 0;
    if (pages > 0 && page_size > 0) {
        free = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    // In a container the kernel ends the process at the group's limit, however much
    // the machine has free.
    const std::uint64_t in_group = posix::control_group_memory_left_bytes();
    if (free == 0 || (in_group != 0 && in_group < free)) return in_group;
    return free;
}

std::uint64_t available_address_space_bytes() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    // The first figure of statm: the pages the process holds now.
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t held =
        std::uint64_t{pages} * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    // Nothing left still means a limit: 1 byte, not "none".
    return held < cap ? cap - held : 1;
}

std::uint64_t address_space_per_thread_bytes() {
    // A new thread's stack is as large as the stack limit, 8 MiB where there is
    // none; glibc reserves each thread's own heap whole, 64 MiB on a 64-bit system.
    struct rlimit limit {};
    std::uint64_t stack = 8 << 20;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        stack = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    const std::uint64_t heap = 2 * (std::uint64_t{4} << 20) * sizeof(long);
    return stack + heap;
}

namespace {

// Blocks the interrupts on the calling thread while it lives, and gives the thread
// its mask back. Unlike hold_interrupts it counts nothing, so any thread may use it.
class InterruptsBlockedHere {
public:
    InterruptsBlockedHere() {
        const sigset_t handled = handled_signals();
        pthread_sigmask(SIG_BLOCK, &handled, &before_);
    }
    ~InterruptsBlockedHere() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    InterruptsBlockedHere(const InterruptsBlockedHere&) = delete;
    InterruptsBlockedHere& operator=(const InterruptsBlockedHere&) = delete;

private:
    sigset_t before_;
};

}  // namespace

std::thread start_thread(std::function<void()> body) {
    // A new thread starts with the mask of the thread that creates it. A signal that
    // comes meanwhile waits until the mask is back.
    const InterruptsBlockedHere blocked;
    return std::thread(std::move(body));
}

void keep_freed_memory(std::size_t mapped_from, std::size_t trim_above) {
#if TAVRO_HAVE_MALLOPT
    // Fixed thresholds also end glibc's own adjustment of them.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_above));
#else
    // An allocator without these settings keeps its own policy.
    (void)mapped_from;
    (void)trim_above;
#endif
}

bool sync_stream(std::FILE* stream) {
    if (std::fflush(stream) != 0) return false;
    // EINVAL: the file system has no flush to wait for, which is not a failure.
    return fsync(fileno(stream)) == 0 || errno == EINVAL;
}

std::FILE* open_for_overwrite(const char* name) {
    int descriptor = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) return nullptr;
    std::FILE* stream = fdopen(descriptor, "r+b");
    if (stream == nullptr) {
        close_keeping_errno(descriptor);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

Reservation reserve_space(std::FILE* stream, std::int64_t bytes) {
    if (bytes <= 0) return Reservation::Reserved;
#if TAVRO_HAVE_FALLOCATE
    if (std::fflush(stream) != 0) return Reservation::NoRoom;
    for (;;) {
        if (fallocate(fileno(stream), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
            return Reservation::Reserved;
        }
        if (errno == EINTR) continue;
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
        if (ftruncate(fileno(stream), static_cast<off_t>(bytes)) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool share_contents(std::FILE* to, std::FILE* from) {
#if TAVRO_HAVE_LINUX_FS_H && defined(FICLONE)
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

bool sync_file(const char* name) {
    int descriptor = open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool synced = fsync(descriptor) == 0 || errno == EINVAL;
    int saved = errno;
    close(descriptor);
    errno = saved;
    return synced;
}

int open_read_only(const char* name) {
    return open(name, O_RDONLY | O_CLOEXEC);
}

int open_regular_file(const char* name, FileStatus* status, std::uint32_t* attributes) {
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return -1;
    struct stat s;
    // Reads of the file then wait for data as those of any other input do.
    if (fstat(descriptor, &s) != 0 || !S_ISREG(s.st_mode) || fcntl(descriptor, F_SETFL, 0) != 0) {
        close_keeping_errno(descriptor);
        return -1;
    }
    fill_status(s, status);
    *attributes = attributes_from(s, name);
    return descriptor;
}

long read_descriptor(int descriptor, void* buffer, std::size_t size) {
    if (!planned_read_failure::allows_read(size)) {
        errno = EIO;
        return -1;
    }
    for (;;) {
        ssize_t got = read(descriptor, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        planned_read_failure::count_read(static_cast<long>(got));
        return static_cast<long>(got);
    }
}

void close_descriptor(int descriptor) {
    close(descriptor);
}

bool status_of(const char* name, FileStatus* status) {
    struct stat s;
    if (stat(name, &s) != 0) return false;
    fill_status(s, status);
    return true;
}

bool status_of_name(const char* name, FileStatus* status) {
    struct stat s;
    if (lstat(name, &s) != 0) return false;
    fill_status(s, status);
    return true;
}

namespace {

// The kernel's rule before it follows a link (fs.protected_symlinks): a link in a
// sticky folder that everyone may write is followed only by its owner, or when
// the folder's owner owns it too. Root is no exception.
bool may_follow(const char* name, const struct stat& link) {
    if (link.st_uid == geteuid()) return true;
    struct stat folder;
    if (stat(directory_of(name).c_str(), &folder) != 0) return false;
    const bool open_to_all = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !open_to_all || folder.st_uid == link.st_uid;
}

}  // namespace

LinkTarget symbolic_link_target(const char* name, std::string* target) {
    struct stat s;
    if (lstat(name, &s) != 0 || !S_ISLNK(s.st_mode)) return LinkTarget::NoLink;
    if (!may_follow(name, s)) {
        errno = EACCES;
        return LinkTarget::Refused;
    }
    // The size lstat reports may be 0 (/proc) or stale: grow until the text fits.
    std::string text(s.st_size > 0 ? static_cast<std::size_t>(s.st_size) + 1 : 256, '\0');
    for (;;) {
        const ssize_t got = readlink(name, text.data(), text.size());
        if (got < 0) return LinkTarget::NoLink;
        if (static_cast<std::size_t>(got) < text.size()) {
            text.resize(static_cast<std::size_t>(got));
            *target = std::move(text);
            return LinkTarget::Found;
        }
        text.resize(text.size() * 2);
    }
}

bool mode_is_regular(std::uint32_t mode) {
    return S_ISREG(static_cast<mode_t>(mode));
}

bool status_of_descriptor(int descriptor, FileStatus* status) {
    struct stat s;
    if (fstat(descriptor, &s) != 0) return false;
    fill_status(s, status);
    return true;
}

std::uint32_t dos_attributes(const char* name) {
    struct stat s;
    if (stat(name, &s) != 0) return 0xFFFFFFFFu;
    return attributes_from(s, name);
}

bool status_and_attributes(const char* name, FileStatus* status, std::uint32_t* attributes) {
    struct stat s;
    if (stat(name, &s) != 0) return false;
    fill_status(s, status);
    *attributes = attributes_from(s, name);
    return true;
}

bool change_mode(const char* name, std::uint32_t mode) {
    return chmod(name, static_cast<mode_t>(mode & 07777)) == 0;
}

bool delete_file(const char* name) {
    return unlink(name) == 0;
}

RenameResult rename_file(const char* from, const char* to) {
    if (rename(from, to) == 0) return RenameResult::Ok;
    return errno == EXDEV ? RenameResult::CrossDevice : RenameResult::Failed;
}

bool rename_to_free_name(const char* from, const char* to) {
#if TAVRO_HAVE_RENAMEAT2
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // Without the kernel's or the file system's no-replace rename: a second name,
    // which cannot take an existing one, then the first name goes.
    if (link(from, to) != 0) return false;
    unlink(from);
    return true;
}

void sync_directory_of(const char* name) {
    const std::string directory = directory_of(name);
    int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    fsync(descriptor);
    close(descriptor);
}

bool one_directory_entry(const char* name, const char* other) {
    // A name is its entry's only spelling here.
    return std::strcmp(name, other) == 0;
}

bool name_is_free(const char* name) {
    struct stat s;
    return lstat(name, &s) != 0 && errno == ENOENT;
}

std::uint64_t current_process_number() {
    return static_cast<std::uint64_t>(getpid());
}

bool long_names_available() {
    const char* lfn = std::getenv("LFN");
    return !(lfn != nullptr && (std::strcmp(lfn, "n") == 0 || std::strcmp(lfn, "N") == 0));
}

namespace {

// Whether the entry is, or links to, a regular file or a directory.
bool is_file_or_directory(DIR* dir, const struct dirent& entry) {
#if defined(DT_REG) && defined(DT_DIR)
    if (entry.d_type == DT_REG || entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
#endif
    struct stat s;
    if (fstatat(dirfd(dir), entry.d_name, &s, 0) != 0) return false;
    return S_ISREG(s.st_mode) || S_ISDIR(s.st_mode);
}

}  // namespace

bool find_first(const char* pattern, DirSearch& search) {
    // The pattern is "<directory>*.*"; the mask admits every name.
    std::string directory = start_search(pattern, search);
    if (directory.empty()) directory = "./";
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return false;
    while (struct dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            if (is_hidden_name(name)) continue;
            // System entries (neither file nor directory) are never delivered. The
            // directory tells the kind of most entries itself; a link, and an entry
            // of a kind it does not tell, are examined, relative to the directory
            // open: on a folder of small files this status was half the main
            // thread's calls.
            if (!is_file_or_directory(dir, *entry)) continue;
        }
        keep_found_name(search, std::string(name));
    }
    closedir(dir);
    return deliver_first(search);
}

namespace {

// Whether TZ names a zone file that the C library reads: after an optional ":",
// a path, or a name within TZDIR or the system's zone folder.
bool names_zone_file(std::string_view tz) {
    if (tz.starts_with(':')) tz.remove_prefix(1);
    if (tz.empty()) return false;
    std::string path;
    if (tz.front() != '/') {
        const char* folder = std::getenv("TZDIR");
        path = folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo";
        path += '/';
    }
    path += tz;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return false;
    char magic[4];
    const bool zone_file = read(descriptor, magic, sizeof magic) == sizeof magic &&
                           std::memcmp(magic, "TZif", sizeof magic) == 0;
    close(descriptor);
    return zone_file;
}

}  // namespace

bool init_time_zone() {
    tzset();
    // The C library gives local times in every form it knows; the program only
    // tells whether TZ is one of them.
    const char* tz = std::getenv("TZ");
    if (tz == nullptr || *tz == '\0') return true;
    return parse_time_zone_rule(tz).has_value() || names_zone_file(tz);
}

bool local_time(std::time_t time, std::tm* out) {
    return localtime_r(&time, out) != nullptr;
}

std::time_t current_time() {
    return std::time(nullptr);
}

const char* last_error_text() {
    return std::strerror(errno);
}

int last_error_number() {
    return errno;
}

std::string error_text(int number) {
    char buffer[256];
    buffer[0] = '\0';
    return strerror_r_text(strerror_r(number, buffer, sizeof buffer), buffer);
}

void explain_short_write(std::FILE*) {}

void set_last_error_file_too_big() {
    errno = EFBIG;
}

void set_last_error_too_many_links() {
    errno = ELOOP;
}

void set_last_error_number(int number) {
    errno = number;
}

}  // namespace tavro::platform
