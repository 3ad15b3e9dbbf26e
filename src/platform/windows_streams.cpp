// Streams, the temporary file and the replacement of the archive on Windows.
//
// The temporary file is created with CREATE_NEW, so that nothing planted at its
// name redirects the write. Where it can, it is marked for deletion as soon as it
// exists, so that a run killed without warning leaves nothing behind, and the
// mark is cleared only once the new archive is complete.
#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace tavro::platform {
namespace {

using windows::share_all;
using windows::wide;

// The file made by create_unnamed_beside: the name it was created at, which it
// keeps, marked for deletion, until give_name.
std::wstring unnamed_file_name;

bool mark_for_deletion(HANDLE handle, bool marked) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

HANDLE create_new(const std::wstring& name, DWORD access) {
    HANDLE handle = CreateFileW(name.c_str(), access, share_all, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_last_error();
    } else {
        windows::remember_written_volume(handle);
    }
    return handle;
}

// Standard output when it may only append and could not be reopened to write
// anywhere: the archive goes there as to a pipe, never rewriting a header.
HANDLE append_only_stdout = INVALID_HANDLE_VALUE;

// Whether the handle was opened to append only (FILE_APPEND_DATA without
// FILE_WRITE_DATA, as a logging parent or a POSIX shell's ">>" under wine opens
// it): the system then puts every write at the end, wherever the file pointer
// stands. Only the native interface tells a handle's rights.
bool appends_only(HANDLE handle) {
    using QueryFile = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS);
    HMODULE system = GetModuleHandleW(L"ntdll.dll");
    if (system == nullptr) return false;
    // Through a function type without parameters, which converts to any other.
    const auto query = reinterpret_cast<QueryFile>(
        reinterpret_cast<void (*)()>(GetProcAddress(system, "NtQueryInformationFile")));
    if (query == nullptr) return false;
    IO_STATUS_BLOCK status{};
    FILE_ACCESS_INFORMATION access{};
    if (query(handle, &status, &access, sizeof access, FileAccessInformation) < 0) return false;
    return (access.AccessFlags & FILE_APPEND_DATA) != 0 &&
           (access.AccessFlags & FILE_WRITE_DATA) == 0;
}

// Puts a handle to the same file that may write anywhere on descriptor 1.
bool reopen_stdout_to_write_anywhere(HANDLE output) {
    HANDLE anywhere = ReOpenFile(output, GENERIC_WRITE, share_all, 0);
    if (anywhere == INVALID_HANDLE_VALUE) return false;
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(anywhere), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(anywhere);
        return false;
    }
    const bool moved = _dup2(descriptor, 1) == 0;
    _close(descriptor);
    if (moved) SetStdHandle(STD_OUTPUT_HANDLE, windows::handle_of_descriptor(1));
    return moved;
}

bool flush_handle(HANDLE handle) {
    if (FlushFileBuffers(handle)) return true;
    // A pipe or device has no flush to wait for, which is not a failure.
    if (GetFileType(handle) != FILE_TYPE_DISK) return true;
    windows::set_errno_from_last_error();
    return false;
}

}  // namespace

bool seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
    return _fseeki64(stream, offset, whence) == 0;
}

std::int64_t stream_position(std::FILE* stream) {
    return _ftelli64(stream);
}

std::FILE* open_stdout_stream() {
    set_binary_mode(1);
    return _fdopen(1, "wb");
}

std::int64_t prepare_stdout_for_archive() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr ||
        GetFileType(output) != FILE_TYPE_DISK)
        return 0;
    windows::remember_written_volume(output);
    // A size that cannot be told counts as some data.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(output, &size)) return 1;
    if (appends_only(output)) {
        if (size.QuadPart > 0) return size.QuadPart;
        // An empty file: the headers rewritten in place must land where they are
        // aimed.
        if (!reopen_stdout_to_write_anywhere(output)) append_only_stdout = output;
        return 0;
    }
    // A file opened for appending by cmd (">>") stands at its end already.
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(output, LARGE_INTEGER{}, &position, FILE_CURRENT)) return 0;
    if (position.QuadPart > 0) return position.QuadPart;
    // Data at and after the start: a POSIX parent's ">>" under wine hands over a
    // handle that may write anywhere on a descriptor that appends, which nothing
    // but a write tells apart; written over in place, the old data's tail would
    // stay behind the archive. Either way the archive would not be the file.
    return size.QuadPart;
}

bool stream_is_pipe_or_device(std::FILE* stream) {
    HANDLE handle = windows::handle_of(stream);
    if (handle == INVALID_HANDLE_VALUE) return false;
    return handle == append_only_stdout || GetFileType(handle) != FILE_TYPE_DISK;
}

std::FILE* create_exclusive(const char* name, bool* name_taken) {
    *name_taken = false;
    HANDLE handle = create_new(windows::native_name(name), GENERIC_WRITE);
    if (handle == INVALID_HANDLE_VALUE) {
        *name_taken = errno == EEXIST;
        return nullptr;
    }
    std::FILE* stream = windows::stream_on_handle(handle, _O_WRONLY, "wb");
    if (stream == nullptr) {
        const int saved = errno;
        DeleteFileW(windows::native_name(name).c_str());
        errno = saved;
    }
    return stream;
}

std::FILE* create_unnamed_beside(const char* name) {
    if (!unnamed_file_name.empty()) return nullptr;  // one at a time
    const std::wstring wide_name = windows::native_name(name);
    HANDLE handle = create_new(wide_name, GENERIC_WRITE | DELETE);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!mark_for_deletion(handle, true)) {
        CloseHandle(handle);
        DeleteFileW(wide_name.c_str());
        return nullptr;  // the caller creates a named one
    }
    // Closing the handle now deletes the file: nothing is left to tidy on failure.
    std::FILE* stream = windows::stream_on_handle(handle, _O_WRONLY, "wb");
    if (stream != nullptr) unnamed_file_name = wide_name;
    return stream;
}

bool give_name(std::FILE* stream, const char* name, bool* name_taken) {
    *name_taken = false;
    HANDLE handle = windows::handle_of(stream);
    const std::wstring wanted = windows::native_name(name);
    if (!mark_for_deletion(handle, false)) {
        windows::set_errno_from_last_error();
        return false;
    }
    if (wanted == unnamed_file_name) {
        unnamed_file_name.clear();
        return true;
    }
    if (MoveFileExW(unnamed_file_name.c_str(), wanted.c_str(), MOVEFILE_WRITE_THROUGH)) {
        unnamed_file_name.clear();
        return true;
    }
    const DWORD error = GetLastError();
    mark_for_deletion(handle, true);
    *name_taken = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    windows::set_errno_from(error);
    return false;
}

bool sync_stream(std::FILE* stream) {
    if (std::fflush(stream) != 0) return false;
    return flush_handle(windows::handle_of(stream));
}

bool sync_file(const char* name) {
    // Flushing needs a handle that may write.
    HANDLE handle = CreateFileW(windows::native_name(name).c_str(), GENERIC_WRITE, share_all,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_last_error();
        return false;
    }
    const bool flushed = flush_handle(handle);
    const int saved = errno;
    CloseHandle(handle);
    errno = saved;
    return flushed;
}

std::uint64_t start_writeback(std::FILE*, std::uint64_t from) {
    // Windows has no call that starts the write-back of a range without waiting
    // for it; the system's lazy writer does it on its own.
    return from;
}

int background_sync_file(std::FILE*) {
    // A flush through the stream's own handle would stall the writes behind it
    // (a synchronous handle's calls take turns), and the file marked for deletion
    // cannot be opened a second time: the final flush does the whole work.
    return -1;
}

// No background sync runs here (background_sync_file), and nothing calls these.
std::uint64_t written_end(int) {
    return 0;
}

bool write_back_for_round(int, std::uint64_t, std::uint64_t) {
    return false;
}

int sync_file_data(int) {
    return 0;
}

std::FILE* open_for_overwrite(const char* name) {
    HANDLE handle = CreateFileW(windows::native_name(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        windows::set_errno_from_last_error();
        return nullptr;
    }
    windows::remember_written_volume(handle);
    std::FILE* stream = windows::stream_on_handle(handle, _O_RDWR, "r+b");
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

Reservation reserve_space(std::FILE* stream, std::int64_t bytes) {
    if (bytes <= 0) return Reservation::Reserved;
    if (std::fflush(stream) != 0) return Reservation::NoRoom;
    HANDLE handle = windows::handle_of(stream);
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return Reservation::Unsupported;
    }
    // An allocation below the file's size would cut the file: only growth is asked.
    if (standard.AllocationSize.QuadPart >= bytes) return Reservation::Reserved;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = bytes;
    if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation)) {
        return Reservation::Reserved;
    }
    const DWORD error = GetLastError();
    windows::set_errno_from(error);
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? Reservation::NoRoom
                                                                       : Reservation::Unsupported;
}

bool share_contents(std::FILE*, std::FILE*) {
    // Only ReFS shares blocks between files (FSCTL_DUPLICATE_EXTENTS_TO_FILE), and
    // only in clusters: the copy does the work everywhere.
    return false;
}

bool set_file_size(std::FILE* stream, std::int64_t bytes) {
    if (std::fflush(stream) != 0) return false;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = bytes;
    if (SetFileInformationByHandle(windows::handle_of(stream), FileEndOfFileInfo, &end,
                                   sizeof end)) {
        return true;
    }
    windows::set_errno_from_last_error();
    return false;
}

void hold_standard_descriptors() {}

}  // namespace tavro::platform
