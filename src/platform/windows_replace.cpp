// Putting the new archive in the old one's place, on Windows.
//
// The classic rename cannot replace a file that any process holds open, with
// delete sharing or not: a run that starts and opens the archive to identify it,
// an indexer, a virus scanner or Explorer looking at it for a moment would make
// the replacement fail at the very end of an update. Where the file system
// renames with POSIX semantics (NTFS, Windows 10 1809 and later), the new file
// takes the name whatever handles with delete sharing the old one has; elsewhere
// a refusal that such a handle causes is tried again for a few seconds, as long
// as such a look lasts.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace tavro::platform {
namespace {

// The information class and flags of the rename with POSIX semantics, which the
// headers declare only for programs that require Windows 10 1809 or later.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

constexpr auto replace_patience = std::chrono::seconds(5);
constexpr auto replace_retry_pause = std::chrono::milliseconds(50);

// The name of the system's own namespace that a rename through a handle takes:
// "\??\C:\dir\arc.zip" for "\\?\C:\dir\arc.zip".
std::wstring system_name(std::wstring native) {
    if (native.rfind(L"\\\\?\\", 0) == 0 || native.rfind(L"\\\\.\\", 0) == 0) {
        native.replace(0, 4, L"\\??\\");
    }
    return native;
}

// The rename with POSIX semantics through a handle on `from`; the error where
// the file system has no such rename or refuses it.
DWORD rename_with_posix_semantics(const std::wstring& from, const std::wstring& to) {
    HANDLE handle = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, windows::share_all, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    const std::wstring target = system_name(to);
    const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    // The record ends in the name, which takes the place of its last member.
    std::vector<unsigned char> record(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(record.data());
    const DWORD flags = rename_replace_if_exists | rename_posix_semantics;
    std::memcpy(record.data(), &flags, sizeof flags);  // the flags word opens the record
    info->RootDirectory = nullptr;
    info->FileNameLength = name_bytes;
    std::memcpy(info->FileName, target.data(), name_bytes);
    const bool renamed = SetFileInformationByHandle(handle, file_rename_info_ex, info,
                                                    static_cast<DWORD>(record.size()));
    const DWORD error = renamed ? NO_ERROR : GetLastError();
    CloseHandle(handle);
    return error;
}

// What another process's handle on the target causes, for a while.
bool is_passing_refusal(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
}

}  // namespace

RenameResult rename_file(const char* from, const char* to) {
    const std::wstring native_from = windows::native_name(from);
    const std::wstring native_to = windows::native_name(to);
    DWORD error = rename_with_posix_semantics(native_from, native_to);
    if (error == NO_ERROR) return RenameResult::Ok;
    if (error != ERROR_NOT_SAME_DEVICE) {
        // No such rename here (FAT, a network share, an older Windows), or one it
        // refused: the classic rename, tried again while a look at the target lasts.
        windows::let_go_of_archive_handle();
        const auto deadline = std::chrono::steady_clock::now() + replace_patience;
        constexpr DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
        for (;;) {
            if (MoveFileExW(native_from.c_str(), native_to.c_str(), how)) return RenameResult::Ok;
            error = GetLastError();
            if (!is_passing_refusal(error) || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(replace_retry_pause);
        }
    }
    windows::set_errno_from(error);
    return error == ERROR_NOT_SAME_DEVICE ? RenameResult::CrossDevice : RenameResult::Failed;
}

bool rename_to_free_name(const char* from, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails where anything is at `to`.
    if (MoveFileExW(windows::native_name(from).c_str(), windows::native_name(to).c_str(),
                    MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    windows::set_errno_from_last_error();
    return false;
}

}  // namespace tavro::platform
