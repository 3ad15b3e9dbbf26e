// Threads on POSIX: the CPUs and the memory the process may use (its affinity,
// its control groups, its address space limit), the start of a thread with the
// interrupts blocked, and the allocator's thresholds.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#if TAVRO_HAVE_MALLOPT
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {

using posix::handled_signals;

unsigned usable_cpu_count() {
#if TAVRO_HAVE_SCHED_GETAFFINITY
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
#else
    // Without an affinity mask every CPU that is online may run the process.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    unsigned cpus = count > 0 ? static_cast<unsigned>(count) : 1;
    // A container's CPU quota (docker --cpus=2) gives that many CPUs' time only.
    if (const unsigned quota = posix::control_group_cpu_limit(); quota != 0) {
        cpus = std::min(cpus, quota);
    }
    return cpus;
}

std::uint64_t available_memory_bytes() {
#if TAVRO_HAVE_AVPHYS_PAGES
    const long pages = sysconf(_SC_AVPHYS_PAGES);
#else
    // Unknown: the caller then sizes its buffers without the figure.
    const long pages = 0;
#endif
    const long page_size = sysconf(_SC_PAGESIZE);
    std::uint64_t free = 0;
    if (pages > 0 && page_size > 0) {
        free = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    // In a container the kernel ends the process at the group's limit, however much
    // the machine has free.
    const std::uint64_t in_group = posix::control_group_memory_left_bytes();
    if (free == 0 || (in_group != 0 && in_group < free)) return in_group;
    return free;
}

std::uint64_t available_address_space_bytes() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    // The first figure of statm: the pages the process holds now.
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t held =
        std::uint64_t{pages} * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    // Nothing left still means a limit: 1 byte, not "none".
    return held < cap ? cap - held : 1;
}

std::uint64_t address_space_per_thread_bytes() {
    // A new thread's stack is as large as the stack limit, 8 MiB where there is
    // none; glibc reserves each thread's own heap whole, 64 MiB on a 64-bit system.
    struct rlimit limit {};
    std::uint64_t stack = 8 << 20;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        stack = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    const std::uint64_t heap = 2 * (std::uint64_t{4} << 20) * sizeof(long);
    return stack + heap;
}

namespace {

// Blocks the interrupts on the calling thread while it lives, and gives the thread
// its mask back. Unlike hold_interrupts it counts nothing, so any thread may use it.
class InterruptsBlockedHere {
public:
    InterruptsBlockedHere() {
        const sigset_t handled = handled_signals();
        pthread_sigmask(SIG_BLOCK, &handled, &before_);
    }
    ~InterruptsBlockedHere() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    InterruptsBlockedHere(const InterruptsBlockedHere&) = delete;
    InterruptsBlockedHere& operator=(const InterruptsBlockedHere&) = delete;

private:
    sigset_t before_;
};

}  // namespace

std::thread start_thread(std::function<void()> body) {
    // A new thread starts with the mask of the thread that creates it. A signal that
    // comes meanwhile waits until the mask is back.
    const InterruptsBlockedHere blocked;
    return std::thread(std::move(body));
}

void keep_freed_memory(std::size_t mapped_from, std::size_t trim_above, std::size_t grow_by) {
#if TAVRO_HAVE_MALLOPT
    // Fixed thresholds also end glibc's own adjustment of them.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_above));
    // A thread's heap is otherwise made just large enough and opened up page by page
    // as it grows, each time with the process's memory map locked for writing, which
    // stalls every thread that meets a new page meanwhile.
    mallopt(M_TOP_PAD, static_cast<int>(grow_by));
#else
    // An allocator without these settings keeps its own policy.
    (void)mapped_from;
    (void)trim_above;
    (void)grow_by;
#endif
}

void* take_zero_pages(std::size_t bytes) noexcept {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void release_zero_pages(void* pages, std::size_t bytes) noexcept {
    if (pages != nullptr) munmap(pages, bytes);
}

}  // namespace tavro::platform
