#pragma once
// Writing the records of the new archive, and copying an unchanged entry from the
// old archive as one block of bytes. The writers change neither the entry nor the
// state (but copy_entry, which moves the entry and output_offset); callers advance
// output_offset by what was written.
//
// Fixed-size parts go into the buffered stream without a check; a failure there
// shows in the stream's error indicator, which the packer and the final close test.
// A short write of a name, extra field or comment returns TempFailure.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/records.h"

namespace tavro::archive {

[[nodiscard]] int write_local_header(const ArchiveEntry& entry, std::FILE* out);
int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out);  // always 0
[[nodiscard]] int write_central_header(const ArchiveEntry& entry, std::FILE* out);
[[nodiscard]] int write_end_record(std::size_t count, std::uint32_t central_size,
                                   std::uint32_t central_offset,
                                   const std::vector<std::uint8_t>& comment, std::FILE* out);
// The central directory and the end record; warns "zip file empty" when there is
// no entry. Advances state.output_offset over the central headers.
[[nodiscard]] int write_central_directory(ArchiveState& state, std::FILE* out);
// Copies the entry's local header, data and descriptor from in to out as a block,
// moving its local_offset to state.output_offset. 0, UnexpectedEnd, OutOfMemory,
// TempFailure or ReadFailure.
[[nodiscard]] int copy_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* in,
                             std::FILE* out);

// Offsets and sizes of the format are 32 bits wide: an archive reaching past 4 GiB
// ends the run (WriteFailure, "File too large") before anything is replaced, never
// written with wrapped offsets.
void check_archive_size(std::uint64_t offset);

}  // namespace tavro::archive
