// What the new archive's file carries besides its contents, on POSIX: the old
// archive's owner and group, its extended attributes (ACL entries are among them)
// and its permission bits, given to the open file before it takes the archive's
// name, so that no moment exists in which the archive has another owner or mode.
#include <sys/stat.h>
#include <unistd.h>
#if TAVRO_HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

#if TAVRO_HAVE_LINUX_XATTR
// A file capability lets whoever runs the file do what its owner granted; the new
// contents were not what was granted, and the kernel itself drops it on a write.
bool attribute_is_kept(const char* name) {
    return std::strcmp(name, "security.capability") != 0;
}

// The attribute names of a file, NUL-separated; empty when it has none or they
// cannot be listed (a file system without them).
std::string attribute_names(const char* model) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t wanted = listxattr(model, nullptr, 0);
        if (wanted <= 0) return std::string();
        std::string names(static_cast<std::size_t>(wanted), '\0');
        const ssize_t got = listxattr(model, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno != ERANGE) return std::string();  // ERANGE: the list grew meanwhile
    }
    return std::string();
}

// Each attribute the model has, set on the descriptor; one that this process may
// not set (a trusted one, say) or that the file system cannot hold is left out.
void copy_attributes(const char* model, int descriptor) {
    const std::string names = attribute_names(model);
    std::string value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
        const char* name = names.c_str() + at;
        if (!attribute_is_kept(name)) continue;
        const ssize_t size = getxattr(model, name, nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = getxattr(model, name, value.data(), value.size());
        if (got < 0) continue;
        fsetxattr(descriptor, name, value.data(), static_cast<std::size_t>(got), 0);
    }
}
#else
// The extended attributes' calls of macOS and the BSDs take other arguments; there
// the new archive gets the owner and the mode only.
void copy_attributes(const char*, int) {}
#endif

}  // namespace

bool give_identity(std::FILE* stream, const char* model, std::uint32_t mode) {
    const int descriptor = fileno(stream);
    const int saved = errno;  // what fails here is told by no message
    mode_t bits = static_cast<mode_t>(mode & 07777);
    struct stat s;
    if (model != nullptr && stat(model, &s) == 0) {
        bits = s.st_mode & 07777;
        // The owner first: a change of owner clears the setuid and setgid bits and
        // would undo a mode given before it. Where the process may not give the
        // owner, the group alone may still be its to give.
        if (fchown(descriptor, s.st_uid, s.st_gid) != 0 &&
            fchown(descriptor, static_cast<uid_t>(-1), s.st_gid) != 0) {
            // Neither was this process's to give: the check below finds it out.
        }
        struct stat now;
        const bool owners_kept =
            fstat(descriptor, &now) == 0 && now.st_uid == s.st_uid && now.st_gid == s.st_gid;
        // A set-ID program must not change hands: run by another, it would run as
        // this process's owner or group with the contents of the old one's.
        if (!owners_kept) bits &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
        copy_attributes(model, descriptor);
    }
    // The mode last: an access ACL just set carries the group bits as its mask,
    // which this sets to the old file's group bits again.
    fchmod(descriptor, bits);
    errno = saved;
    return true;
}

}  // namespace tavro::platform
