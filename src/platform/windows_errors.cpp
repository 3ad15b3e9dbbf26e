// The system's text for the last failure on Windows.
//
// Streams write through the C runtime, which turns the system's error codes into
// errno by a table of its own: a code it does not know (ERROR_HANDLE_DISK_FULL
// among them) becomes EINVAL, and a write that the system cut short without an
// error (a volume that filled up under it) leaves errno as an earlier call set it,
// or EINVAL or EBADF. The number is made right before the text is made: from the
// system's code where the runtime kept one, and where it kept none, from the
// volumes the run writes to.
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace tavro::platform {
namespace {

// Less room than this on a volume written to is a full volume: a write that
// came up short took what there was, and what remains is less than a cluster or
// two, whatever else frees meanwhile.
constexpr ULONGLONG full_volume_bytes = 64 * 1024;

std::mutex written_volumes_mutex;
std::vector<std::wstring>* written_volumes = nullptr;

bool volume_is_full(const std::wstring& root) {
    ULARGE_INTEGER available{};
    return GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr) &&
           available.QuadPart < full_volume_bytes;
}

// The root folder of the volume that holds an open file; empty when unknown.
std::wstring volume_of(HANDLE handle) {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH, FILE_NAME_NORMALIZED);
    if (length == 0 || length > MAX_PATH) return std::wstring();
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(path, root, MAX_PATH)) return std::wstring();
    return root;
}

bool a_written_volume_is_full() {
    const std::lock_guard<std::mutex> lock(written_volumes_mutex);
    if (written_volumes == nullptr) return false;
    for (const std::wstring& root : *written_volumes)
        if (volume_is_full(root)) return true;
    return false;
}

// Whether errno is what the runtime leaves when the system gave no error code.
bool unexplained(int number) {
    return _doserrno == 0 && (number == EINVAL || number == EBADF || number == 0);
}

// errno as the failure it stands for: the runtime's EINVAL for a system code
// that it has no entry for becomes the code's own meaning, and a failure the
// system said nothing about is a full volume where one that the run writes to
// is full.
int explained_errno() {
    const int number = errno;
    const DWORD system_code = static_cast<DWORD>(_doserrno);
    if (system_code != 0 && number == EINVAL) return windows::errno_of(system_code);
    if (unexplained(number) && a_written_volume_is_full()) return ENOSPC;
    return number;
}

}  // namespace

void explain_short_write(std::FILE* stream) {
    // A code the system gave for the write may still be stale: only errno's
    // vague values are replaced.
    if (errno != EINVAL && errno != EBADF && errno != 0) return;
    const std::wstring root = volume_of(windows::handle_of(stream));
    if (root.empty() || !volume_is_full(root)) return;
    _doserrno = ERROR_DISK_FULL;
    errno = ENOSPC;
}

void windows::remember_written_volume(HANDLE handle) {
    const std::wstring root = volume_of(handle);
    if (root.empty()) return;
    try {
        const std::lock_guard<std::mutex> lock(written_volumes_mutex);
        if (written_volumes == nullptr) written_volumes = new std::vector<std::wstring>;
        for (const std::wstring& known : *written_volumes)
            if (known == root) return;
        written_volumes->emplace_back(root);
    } catch (const std::bad_alloc&) {
        // Without it a full volume is told as the runtime tells it.
    }
}

const char* last_error_text() {
    return std::strerror(explained_errno());
}

int last_error_number() {
    return explained_errno();
}

std::string error_text(int number) {
    char buffer[256];
    if (strerror_s(buffer, sizeof buffer, number) != 0) return "Unknown error";
    return buffer;
}

// The numbers set here are the program's own, with no system code behind them.
void set_last_error_file_too_big() {
    _doserrno = 0;
    errno = EFBIG;
}

void set_last_error_too_many_links() {
    _doserrno = 0;
    errno = ELOOP;
}

void set_last_error_number(int number) {
    _doserrno = 0;
    errno = number;
}

}  // namespace tavro::platform
