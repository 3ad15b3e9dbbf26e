// Holds a file open for a while, as an indexer, a virus scanner or Explorer does:
//   hold_open NAME SHARING MILLISECONDS
// SHARING is "all" (reading, writing and deletion shared), "no-delete", or "lock":
// all shared, and the byte that runs of the archiver lock taken as a run on
// another machine takes it. Prints "held" once the file is open (and locked) and
// closes it MILLISECONDS later; status 2 when the file cannot be opened or locked.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) return 1;
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const bool lock = std::strcmp(argv[2], "lock") == 0;
    if (lock || std::strcmp(argv[2], "all") == 0) sharing |= FILE_SHARE_DELETE;
    HANDLE handle = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 2;
    OVERLAPPED turn_byte{};
    turn_byte.Offset = 0xFFFFFFFEu;
    turn_byte.OffsetHigh = 0x7FFFFFFFu;
    if (lock && !LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn_byte)) return 2;
    std::puts("held");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    CloseHandle(handle);
    return 0;
}
