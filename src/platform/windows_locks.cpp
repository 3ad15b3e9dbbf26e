// The lock that serialises runs on one archive, on Windows.
//
// The lock is a named mutex for the archive, named by its volume and file index
// so that every name of the file finds the same one, and, where no archive exists
// yet, one for its folder: every run takes the folder's briefly first, and a run
// that creates the archive holds it throughout, as the POSIX directory lock. The
// mutexes live in the namespace that all sessions of the machine share, so that a
// scheduled task, a service and the users logged on take turns too; they admit
// every user to wait for them and to take them. A waiting run holds no handle on
// the archive, which the run before it must be able to replace. The system
// releases a mutex when its holder ends, however it ends. Runs on other machines
// that share the folder meet at a byte-range lock on the archive where the file
// system has such locks.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/windows_support.h"

// After <windows.h>, which it needs.
#include <sddl.h>

namespace tavro::platform {
namespace {

using windows::wide;

HANDLE archive_lock = nullptr;
HANDLE folder_lock = nullptr;
// The handle that holds the byte-range lock on the archive, for runs on other
// machines that share its folder.
HANDLE byte_lock = INVALID_HANDLE_VALUE;

// The byte that runs lock: far beyond any data, so that the lock, which Windows
// enforces, keeps no program from reading or writing the archive itself.
constexpr std::uint64_t turn_byte = 0x7FFF'FFFF'FFFF'FFFEull;
constexpr DWORD byte_lock_retry_ms = 100;

enum class Take { Held, Busy, Refused };
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

DWORD wait_left_ms(const Deadline& deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

Take take_mutex(HANDLE mutex, const Deadline& deadline) {
    switch (WaitForSingleObject(mutex, wait_left_ms(deadline))) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its last holder ended without giving it up
            return Take::Held;
        case WAIT_TIMEOUT:
            return Take::Busy;
        default:
            return Take::Refused;
    }
}

// The folder that holds a name: its part before the last separator, or ".".
std::string folder_of(const std::string& name) {
    const std::size_t separator = name.find_last_of("/\\");
    if (separator == std::string::npos) {
        // "C:arc.zip" lies in drive C's current folder, which "C:" names.
        return name.size() >= 2 && name[1] == ':' ? name.substr(0, 2) : ".";
    }
    if (separator == 0 || (separator == 2 && name[1] == ':')) return name.substr(0, separator + 1);
    return name.substr(0, separator);
}

// Every user may wait for such a mutex and take it (synchronise, modify its
// state): with its creator's default rights the other users' runs could not.
SECURITY_ATTRIBUTES* open_to_every_user() {
    static SECURITY_ATTRIBUTES attributes = [] {
        SECURITY_ATTRIBUTES made{sizeof made, nullptr, FALSE};
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:(A;;0x00100001;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
            made.lpSecurityDescriptor = descriptor;  // kept for the whole run
        }
        return made;
    }();
    return attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr;
}

HANDLE mutex_for(const char* kind, const windows::FileIdentity& file) {
    char name[96];
    std::snprintf(name, sizeof name, "tavro-update-%s-%08llx-%016llx", kind,
                  static_cast<unsigned long long>(file.device),
                  static_cast<unsigned long long>(file.serial));
    // Only the rights the lock needs are asked for: one that exists already would
    // otherwise be asked for every right, which the other users' runs do not have.
    constexpr DWORD rights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
    HANDLE mutex = CreateMutexExW(open_to_every_user(),
                                  wide("Global\\" + std::string(name)).c_str(), 0, rights);
    // Where the shared namespace is refused, the session's own still orders the
    // runs of this session.
    if (mutex == nullptr) {
        mutex = CreateMutexExW(nullptr, wide("Local\\" + std::string(name)).c_str(), 0, rights);
    }
    return mutex;
}

// Another program holds the archive open without delete sharing: the new archive
// could not take its place, which would only show once it was complete.
bool held_without_delete_sharing(const std::wstring& name) {
    HANDLE handle = CreateFileW(name.c_str(), DELETE, windows::share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return false;
    }
    const DWORD error = GetLastError();
    windows::set_errno_from(error);
    return error == ERROR_SHARING_VIOLATION;
}

UpdateLock lock_failed(Take take) {
    return take == Take::Busy ? UpdateLock::Busy : UpdateLock::Unavailable;
}

void give_up(HANDLE& mutex) {
    if (mutex == nullptr) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    mutex = nullptr;
}

enum class ByteLock { Held, Busy, Replaced, Unsupported };

// The byte-range lock on the archive, which reaches the runs on other machines
// that the mutexes of this one do not. A waiting run tries again every so often
// and holds no handle meanwhile: the archive's replacement must not meet one.
// Unsupported where the file system has no such locks: the mutexes then order
// only this machine's runs.
ByteLock take_byte_lock(const std::wstring& name, const windows::FileIdentity& archive,
                        const Deadline& deadline) {
    for (;;) {
        HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, windows::share_all, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return ByteLock::Unsupported;
        windows::FileIdentity opened;
        if (!identity_of(handle, &opened) || !(opened == archive)) {
            CloseHandle(handle);
            return ByteLock::Replaced;
        }
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(turn_byte);
        at.OffsetHigh = static_cast<DWORD>(turn_byte >> 32);
        if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            byte_lock = handle;
            return ByteLock::Held;
        }
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return ByteLock::Unsupported;
        const DWORD left = wait_left_ms(deadline);
        if (left == 0) return ByteLock::Busy;
        Sleep(left < byte_lock_retry_ms ? left : byte_lock_retry_ms);
    }
}

}  // namespace

void windows::let_go_of_archive_handle() {
    if (byte_lock == INVALID_HANDLE_VALUE) return;
    CloseHandle(byte_lock);  // which gives its lock up
    byte_lock = INVALID_HANDLE_VALUE;
}

UpdateLock lock_for_update(const char* name, int patience_ms) {
    release_update_lock();
    Deadline deadline;
    if (patience_ms >= 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    }
    const Deadline now_only = std::chrono::steady_clock::now();
    const std::wstring wide_name = windows::native_name(name);
    windows::FileIdentity folder;
    if (!identity_of_name(windows::native_name(folder_of(name)).c_str(), &folder))
        return UpdateLock::Unavailable;
    for (;;) {
        HANDLE in_folder = mutex_for("folder", folder);
        if (in_folder == nullptr) return UpdateLock::Unavailable;
        if (Take take = take_mutex(in_folder, deadline); take != Take::Held) {
            CloseHandle(in_folder);
            return lock_failed(take);
        }
        windows::FileIdentity archive;
        if (!identity_of_name(wide_name.c_str(), &archive)) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND) {
                give_up(in_folder);
                windows::set_errno_from(error);
                return UpdateLock::Unavailable;
            }
            folder_lock = in_folder;
            return UpdateLock::Held;
        }
        HANDLE on_archive = mutex_for("file", archive);
        if (on_archive == nullptr) {
            give_up(in_folder);
            return UpdateLock::Unavailable;
        }
        Take take = take_mutex(on_archive, now_only);
        if (take == Take::Busy) {
            // Another run updates it: wait for that run without holding up others.
            give_up(in_folder);
            take = take_mutex(on_archive, deadline);
        }
        give_up(in_folder);
        if (take != Take::Held) {
            CloseHandle(on_archive);
            return lock_failed(take);
        }
        windows::FileIdentity now;
        if (identity_of_name(wide_name.c_str(), &now) && now == archive) {
            archive_lock = on_archive;
            if (held_without_delete_sharing(wide_name)) {
                give_up(archive_lock);
                return UpdateLock::InUse;
            }
            const ByteLock bytes = take_byte_lock(wide_name, archive, deadline);
            if (bytes == ByteLock::Held || bytes == ByteLock::Unsupported) return UpdateLock::Held;
            give_up(archive_lock);
            if (bytes == ByteLock::Busy) return UpdateLock::Busy;
            continue;  // replaced by a run elsewhere while we waited: lock the new one
        }
        give_up(on_archive);  // replaced while we waited: lock the new one
    }
}

void release_update_lock() {
    windows::let_go_of_archive_handle();
    give_up(archive_lock);
    give_up(folder_lock);
}

void remove_update_placeholder() {
    // The folder's lock puts nothing at the archive's name.
}

}  // namespace tavro::platform
