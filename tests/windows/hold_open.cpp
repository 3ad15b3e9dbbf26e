// Holds a file open for a while, as an indexer, a virus scanner or Explorer does:
//   hold_open NAME SHARING MILLISECONDS
// SHARING is "all" (reading, writing and deletion shared) or "no-delete". Prints
// "held" once the file is open and closes it MILLISECONDS later; status 2 when
// the file cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) return 1;
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (std::strcmp(argv[2], "all") == 0) sharing |= FILE_SHARE_DELETE;
    HANDLE handle = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 2;
    std::puts("held");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    CloseHandle(handle);
    return 0;
}
