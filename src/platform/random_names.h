#pragma once
// The random part of a temporary name, shared by both platforms: each gives the
// process's number, which keeps two runs started in the same instant apart.
#include <cstdint>

namespace tavro::platform {

// The running process's number (getpid, GetCurrentProcessId).
std::uint64_t current_process_number();

}  // namespace tavro::platform
