// Input files and the file system on POSIX: DOS attributes derived from the
// file's status, links followed as the kernel would follow them, renames that
// never take an existing name, and directory searches read whole and delivered
// sorted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dir_search.h"
#include "platform/planned_read_failure.h"
#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {

namespace {

constexpr std::uint32_t dos_read_only = 0x01;
constexpr std::uint32_t dos_hidden = 0x02;
constexpr std::uint32_t dos_system = 0x04;
constexpr std::uint32_t dos_directory = 0x10;
constexpr std::uint32_t dos_archive = 0x20;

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

}  // namespace

using posix::close_keeping_errno;
using posix::directory_of;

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

bool status_without_device(const char* name, FileStatus* status) {
    return status_of(name, status);  // stat gives the device with the rest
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

}  // namespace tavro::platform
