// The CPUs and the memory the run may use, and the start of its threads, on
// Windows.
#include <bit>
#include <functional>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/windows_support.h"

namespace tavro::platform {

unsigned usable_cpu_count() {
    // Beyond 64 CPUs they come in groups, which a process spans by default since
    // Windows 11; its affinity mask then speaks for one group only.
    if (GetActiveProcessorGroupCount() > 1) {
        const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        return all > 0 ? static_cast<unsigned>(all) : 1;
    }
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
    const int count = std::popcount(static_cast<std::uint64_t>(process_mask));
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::uint64_t available_memory_bytes() {
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    if (!GlobalMemoryStatusEx(&memory)) return 0;
    return memory.ullAvailPhys;
}

std::uint64_t available_address_space_bytes() {
    // A 64-bit process has no limit of address space to keep to; a job's limit
    // counts committed memory, which available_memory_bytes stands for.
    return 0;
}

std::uint64_t address_space_per_thread_bytes() {
    // A thread's stack reserves what the program's header says, the linker's
    // default for this one; the threads share the process's heap.
    return std::uint64_t{2} << 20;
}

std::thread start_thread(std::function<void()> body) {
    // Console control events never reach a thread the program starts: Windows runs
    // the handler on a thread of its own, which waits while the interrupts are held.
    // A thread needs nothing from birth here and starts plainly. It is still the one
    // place, as on POSIX, so that the spawners know nothing of either system and what
    // a thread must be born with is given in one function. (The bounded writes of an
    // ending start their writer with CreateThread: they may not throw, and run only
    // as the run ends.)
    return std::thread(std::move(body));
}

void keep_freed_memory(std::size_t, std::size_t, std::size_t) {
    // The system heap keeps freed blocks for the next request on its own.
}

void* take_zero_pages(std::size_t bytes) noexcept {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_zero_pages(void* pages, std::size_t) noexcept {
    if (pages != nullptr) VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace tavro::platform
