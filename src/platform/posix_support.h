#pragma once
// What the POSIX implementation of the platform layer shares between its files:
// the directory part of a name, a close that keeps the error being reported, the
// signals the interrupt handler takes, and the limits of the process's control
// groups.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Archives hold files past 4 GiB and times past 2038; a 32-bit host gets the wide
// types from the build's _FILE_OFFSET_BITS=64 and _TIME_BITS=64.
static_assert(sizeof(off_t) >= 8,
              "off_t is narrower than 64 bits: build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(std::time_t) >= 8,
              "time_t is narrower than 64 bits: build with -D_TIME_BITS=64 "
              "(with -D_FILE_OFFSET_BITS=64), on a C library that has 64-bit times");

namespace tavro::platform::posix {

// The directory that holds a name: its part before the last "/", "/" for a name in
// the root, "." for a bare name.
std::string directory_of(std::string_view name);

// Closes a descriptor on a failure path, leaving errno as the failure set it.
void close_keeping_errno(int descriptor);

// Gives a file created without a name (O_TMPFILE) the name, which must be free: by
// its descriptor, or through /proc where that needs a privilege the process lacks.
// False with errno set (EEXIST: something is at the name); ENOTSUP where the
// system has no unnamed files.
bool link_unnamed_file(int descriptor, const char* name);

// SIGINT and SIGTERM, the signals the interrupt handler takes.
sigset_t handled_signals();

// What the process's control groups (a container) let it take of memory beyond what
// they hold now, the tightest of every level; 0 when none sets a limit.
std::uint64_t control_group_memory_left_bytes();
// The CPUs' worth of the tightest CPU quota over the process's groups, rounded up;
// 0 when none sets a quota.
unsigned control_group_cpu_limit();

}  // namespace tavro::platform::posix
