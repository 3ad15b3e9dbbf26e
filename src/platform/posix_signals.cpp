// The signals on POSIX: the interrupt handler, the holds that keep SIGINT and
// SIGTERM back while a few steps must happen together, and the async-signal-safe
// writes and exit of a run that is ending.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix_support.h"

namespace tavro::platform {

namespace {

// How many holds of the interrupts are open; only the outermost blocks and unblocks.
int interrupt_holds = 0;

}  // namespace

namespace posix {

// SIGINT and SIGTERM, the signals the interrupt handler takes. Built on every call
// (no static to initialise), since the handler itself may need it.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace posix

using posix::handled_signals;

void install_interrupt_handlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = handled_signals();
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

namespace {

// The moment the ending's writes give up, in CLOCK_MONOTONIC nanoseconds; 0 until
// the first of them. Lock-free, so that the handler may share it.
std::atomic<std::int64_t> ending_deadline_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for the descriptor to take bytes no longer than the ending's deadline.
void write_bounded(int descriptor, const char* text, std::size_t length) {
    std::int64_t deadline = ending_deadline_ns.load();
    if (deadline == 0) {
        deadline = monotonic_ns() + std::int64_t{ending_patience_ms} * 1000000;
        ending_deadline_ns.store(deadline);
    }
    // A pipe that polls writable has room for a page, a terminal for a line: pieces
    // this small then go in without waiting.
    constexpr std::size_t piece_bytes = 512;
    while (length > 0) {
        const std::int64_t left_ns = deadline - monotonic_ns();
        if (left_ns <= 0) return;
        struct pollfd target {
            descriptor, POLLOUT, 0
        };
        const int ready = poll(&target, 1, static_cast<int>((left_ns + 999999) / 1000000));
        if (ready < 0 && errno == EINTR) continue;
        // POLLERR: nobody can read it any more, and a write would raise SIGPIPE.
        if (ready <= 0 || (target.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        const ssize_t written = write(descriptor, text, std::min(length, piece_bytes));
        if (written <= 0) {
            if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void write_stderr_bounded(const char* text, std::size_t length) {
    write_bounded(2, text, length);
}
void write_stdout_bounded(const char* text, std::size_t length) {
    write_bounded(1, text, length);
}

void remove_file_raw(const char* name) {
    unlink(name);
}

void exit_now(int status) {
    _exit(status);
}

void hold_interrupts() {
    if (interrupt_holds++ == 0) {
        const sigset_t handled = handled_signals();
        sigprocmask(SIG_BLOCK, &handled, nullptr);
    }
}

void release_interrupts() {
    if (interrupt_holds > 0 && --interrupt_holds == 0) {
        const sigset_t handled = handled_signals();
        sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    }
}

bool interrupts_held() {
    return interrupt_holds > 0;
}

}  // namespace tavro::platform
