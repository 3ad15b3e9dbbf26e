// Text conversions, error codes and handle examination for the Windows platform
// layer.
#include "platform/windows_support.h"

#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace tavro::platform::windows {

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    const int length = static_cast<int>(utf8.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    std::wstring text(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, text.data(), needed);
    return text;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return std::string();
    const int length = static_cast<int>(utf16.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, text.data(), needed, nullptr, nullptr);
    return text;
}

int errno_of(DWORD error) {
    const int saved = errno;
    set_errno_from(error);
    const int number = errno;
    errno = saved;
    return number;
}

namespace {

// The errno that stands for each Win32 error the platform layer meets; any other
// is told as EINVAL.
struct ErrnoOfError {
    DWORD error;
    int number;
};
constexpr ErrnoOfError errno_of_error[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_NO_MORE_FILES, ENOENT},
    {ERROR_NOT_READY, ENOENT},
    {ERROR_DEV_NOT_EXIST, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_WRITE_PROTECT, EACCES},
    {ERROR_CURRENT_DIRECTORY, EACCES},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_DRIVE_LOCKED, EACCES},
    {ERROR_DELETE_PENDING, EACCES},
    {ERROR_READ_FAULT, EIO},
    {ERROR_WRITE_FAULT, EIO},
    {ERROR_CRC, EIO},
    {ERROR_SECTOR_NOT_FOUND, EIO},
    {ERROR_GEN_FAILURE, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_NETNAME_DELETED, EIO},
    {ERROR_UNEXP_NET_ERR, EIO},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_BUSY, EBUSY},
    {ERROR_BUSY_DRIVE, EBUSY},
    {ERROR_NOACCESS, EFAULT},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    {ERROR_COMMITMENT_LIMIT, ENOMEM},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_NO_DATA, EPIPE},
    {ERROR_PIPE_NOT_CONNECTED, EPIPE},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NO_MORE_SEARCH_HANDLES, EMFILE},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_INVALID_TARGET_HANDLE, EBADF},
    {ERROR_DIRECT_ACCESS_HANDLE, EBADF},
    {ERROR_NOT_SUPPORTED, ENOSYS},
    {ERROR_INVALID_FUNCTION, ENOSYS},
};

}  // namespace

void set_errno_from(DWORD error) {
    _doserrno = static_cast<unsigned long>(error);
    const auto found = std::find_if(std::begin(errno_of_error), std::end(errno_of_error),
                                    [error](const ErrnoOfError& e) { return e.error == error; });
    errno = found != std::end(errno_of_error) ? found->number : EINVAL;
}

std::FILE* stream_on_handle(HANDLE handle, int open_flags, const char* mode) {
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), open_flags | _O_BINARY);
    if (descriptor < 0) {
        const int saved = errno;
        CloseHandle(handle);
        errno = saved;
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, mode);
    if (stream == nullptr) {
        const int saved = errno;
        _close(descriptor);
        errno = saved;
    }
    return stream;
}

HANDLE handle_of_descriptor(int descriptor) {
    if (descriptor < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

HANDLE handle_of(std::FILE* stream) {
    return handle_of_descriptor(_fileno(stream));
}

std::time_t unix_time(const FILETIME& time) {
    constexpr std::int64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t ticks_1601_to_1970 = 116'444'736'000'000'000;
    const std::int64_t ticks = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
    // Rounded down, as the seconds of a POSIX stat are.
    std::int64_t since = ticks - ticks_1601_to_1970;
    std::int64_t seconds = since / ticks_per_second;
    if (since % ticks_per_second < 0) --seconds;
    return static_cast<std::time_t>(seconds);
}

namespace {

// The DOS attribute word within the system's attributes.
constexpr DWORD dos_attribute_bits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                     FILE_ATTRIBUTE_ARCHIVE;

// The mode word that a POSIX stat would give such a file, so that the rest of
// the program tells the kinds of files apart as everywhere: a regular file is
// rw-r--r--, a directory rwxr-xr-x, both without write bits when read-only.
constexpr std::uint32_t mode_regular = 0100644;
constexpr std::uint32_t mode_directory = 0040755;
constexpr std::uint32_t mode_character_device = 0020666;
constexpr std::uint32_t mode_pipe = 0010666;
constexpr std::uint32_t mode_write_bits = 0222;

FILETIME file_time_of(const LARGE_INTEGER& ticks) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks.QuadPart & 0xFFFFFFFF);
    time.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks.QuadPart) >> 32);
    return time;
}

// What GetFileInformationByHandle gives, less the volume's serial number and the
// file's index there (left 0), from the two queries that need no volume: wine
// answers neither the volume nor the index for a file that a POSIX parent
// opened as standard input.
bool examine_without_volume(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return false;
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->dwFileAttributes = basic.FileAttributes;
    info->ftCreationTime = file_time_of(basic.CreationTime);
    info->ftLastAccessTime = file_time_of(basic.LastAccessTime);
    info->ftLastWriteTime = file_time_of(basic.LastWriteTime);
    info->nFileSizeHigh =
        static_cast<DWORD>(static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) >> 32);
    info->nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart & 0xFFFFFFFF);
    info->nNumberOfLinks = standard.NumberOfLinks;
    return true;
}

// The file's index on its volume, which the file system keeps with the file:
// no question to the volume.
bool add_file_index(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
    IO_STATUS_BLOCK io;
    FILE_INTERNAL_INFORMATION internal;
    const NTSTATUS status =
        NtQueryInformationFile(handle, &io, &internal, sizeof internal, FileInternalInformation);
    if (status != 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    const auto index = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
    info->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFF);
    return true;
}

// What the identity asked for gives; false when the handle cannot be examined.
// *whole: the volume's serial number was learned too.
bool examine_disk_file(HANDLE handle, Identity identity, BY_HANDLE_FILE_INFORMATION* info,
                       bool* whole) {
    *whole = false;
    if (identity == Identity::IndexOnly) {
        if (examine_without_volume(handle, info) && add_file_index(handle, info)) return true;
        // A file system that keeps no index apart: the whole examination.
        identity = Identity::Asked;
    }
    if (identity == Identity::Asked && GetFileInformationByHandle(handle, info)) {
        *whole = true;
        return true;
    }
    return examine_without_volume(handle, info);
}

}  // namespace

bool examine_handle(HANDLE handle, FileStatus* status, std::uint32_t* attributes,
                    Identity identity) {
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
            set_errno_from_last_error();
            return false;
        }
        // A pipe, the console or a device such as NUL: a system file to DOS.
        *status = FileStatus{};
        status->mode = type == FILE_TYPE_PIPE ? mode_pipe : mode_character_device;
        status->link_count = 1;
        if (attributes != nullptr) *attributes = FILE_ATTRIBUTE_SYSTEM;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool whole = false;
    if (!examine_disk_file(handle, identity, &info, &whole)) {
        set_errno_from_last_error();
        return false;
    }
    const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    std::uint32_t mode = directory ? mode_directory : mode_regular;
    if (read_only) mode &= ~mode_write_bits;
    mode |= (info.dwFileAttributes & mode_kept_attributes) << mode_attribute_shift;
    *status = FileStatus{};
    status->mode = mode;
    status->serial = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    status->device = info.dwVolumeSerialNumber;
    status->device_known = whole;
    status->link_count = info.nNumberOfLinks;
    status->size =
        directory ? 0
                  : static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                              info.nFileSizeLow);
    status->access_time = unix_time(info.ftLastAccessTime);
    status->modification_time = unix_time(info.ftLastWriteTime);
    // The time the file's status last changed is not kept apart here; its last
    // write is the nearest.
    status->change_time = status->modification_time;
    status->is_directory = directory;
    status->is_regular = !directory;
    if (attributes != nullptr) *attributes = info.dwFileAttributes & dos_attribute_bits;
    return true;
}

bool identity_of(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    identity->device = info.dwVolumeSerialNumber;
    identity->serial = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

bool identity_of_name(const wchar_t* name, FileIdentity* identity) {
    HANDLE handle = CreateFileW(name, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = identity_of(handle, identity);
    CloseHandle(handle);
    return known;
}

}  // namespace tavro::platform::windows
