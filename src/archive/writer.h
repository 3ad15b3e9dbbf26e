#pragma once
// Writing the records of the new archive, and copying an unchanged entry from the
// old archive as one block of bytes. The writers change neither the entry nor the
// state (but copy_entry, which moves the entry and output_offset); callers advance
// output_offset by what was written.
//
// Fixed-size parts go into the buffered stream without a check; a failure there
// shows in the stream's error indicator, which the packer and the final close test.
// A short write of a name, extra field or comment returns TempFailure.
//
// Values that a classic field cannot hold go into ZIP64 records, and only then: an
// entry's sizes or offset into the ZIP64 extra field of its central header (exactly
// the fields that need it), the entry count, directory size or offset into the ZIP64
// end record and its locator ahead of the end record. An archive within the classic
// limits has no ZIP64 record at all.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/records.h"
#include "base/errors.h"

namespace tavro::archive {

// Gives an entry being packed a local ZIP64 field (ahead of its local extra), for a
// size that may not fit 32 bits; the entry then needs version 4.5.
void add_local_zip64_field(ArchiveEntry& entry);
// Whether a data descriptor carries 8-byte sizes: behind a local ZIP64 field, and
// for a size past what 4 bytes hold (some writers give such an entry no local
// field). Without a local field a 4-byte 0xFFFFFFFF is a size like any other. The
// packer, the descriptor's writer and the reader all decide the width here.
bool descriptor_sizes_wide(bool local_zip64, std::uint64_t compressed_size,
                           std::uint64_t uncompressed_size);
// Bytes of the data descriptor behind the entry's data: 0 without one, 24 when its
// sizes are 8 bytes wide, else 16.
std::size_t data_descriptor_length(const ArchiveEntry& entry);
// Bytes of the entry's central header with its name, extra fields and comment.
std::size_t central_header_length(const ArchiveEntry& entry);

// The header writers return BadStructure, with nothing written, for a name, extra
// field or comment longer than its 16-bit length field holds.
ZipError write_local_header(const ArchiveEntry& entry, std::FILE* out);
void write_data_descriptor(const ArchiveEntry& entry, std::FILE* out);
ZipError write_central_header(const ArchiveEntry& entry, std::FILE* out);
// Keeps the central header of a new entry whose data is written, for the central
// directory to write after the entries still held. Throws std::bad_alloc.
void keep_central_header(const ArchiveEntry& entry, CentralRecords& records);
// The ZIP64 end record at `central_offset + central_size`, then its locator.
void write_zip64_end_records(std::uint64_t count, std::uint64_t central_size,
                             std::uint64_t central_offset, std::FILE* out);
ZipError write_end_record(std::size_t count, std::uint32_t central_size,
                          std::uint32_t central_offset, const std::vector<std::uint8_t>& comment,
                          std::FILE* out);
// Ok, or ends_the_run (WriteFailure, "File too large") for the first old entry whose
// central header can no longer hold its fields: an entry copied past 4 GiB gains a
// ZIP64 field, which an extra field near 65535 bytes leaves no room for.
Result check_central_headers(const ArchiveState& state, RunEnding& ending);
// The central directory (the headers of state.entries, then state.new_records), the ZIP64 end
// records where the classic end record cannot say it all, and the end record; warns "zip file
// empty" when there is no entry. Advances state.output_offset over the central headers.
ZipError write_central_directory(ArchiveState& state, std::FILE* out);
// Copies the entry's local header, data and descriptor from in to out as a block,
// moving its local_offset to state.output_offset: a run of one entry (copy_run.h,
// which the driver uses to copy consecutive entries together). Ok, UnexpectedEnd,
// TempFailure or ReadFailure.
ZipError copy_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* in, std::FILE* out);

}  // namespace tavro::archive
