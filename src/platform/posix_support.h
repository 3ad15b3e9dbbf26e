#pragma once
// What the POSIX implementation of the platform layer shares between its files:
// the directory part of a name and a close that keeps the error being reported.
#include <string>
#include <string_view>

namespace tavro::platform::posix {

// The directory that holds a name: its part before the last "/", "/" for a name in
// the root, "." for a bare name.
std::string directory_of(std::string_view name);

// Closes a descriptor on a failure path, leaving errno as the failure set it.
void close_keeping_errno(int descriptor);

}  // namespace tavro::platform::posix
