#pragma once
// The size of every buffer between a file and the archive: the new archive's
// stream, the copy of old entries and of the temporary file, the stored copy of an
// input. Large enough that per-call overhead vanishes, small enough for the most
// modest machine.
#include <cstddef>

namespace tavro {

constexpr std::size_t io_buffer_bytes = 16 * 1024;

}  // namespace tavro
