#pragma once
// Packing into memory: a pack-ahead worker, or on one thread the writer itself for
// a small file, packs a whole file into memory with a deflater of its own and
// never ends the run; the writer then writes the packed entry at the entry's turn,
// with the same bytes, messages and results as pack_entry streaming it. Memory
// stays bounded: only a regular file up to a size limit is packed so, and anything
// else is left to the writer, which streams it and meets any failure for itself.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/packer.h"
#include "archive/records.h"
#include "base/errors.h"
#include "compress/deflater.h"

namespace tavro::archive {

// The largest input a worker packs into memory; a larger one is left to the writer,
// which streams it, so that memory stays bounded.
constexpr std::uint64_t pack_ahead_limit_bytes = 4 << 20;

// One file for a worker: what it needs to know without the archive.
struct PackJob {
    NameText disk_name;
    bool stored_as_directory = false;
    bool left_to_writer = false;  // standard input and directories: nothing to pack ahead
    bool regular = false;         // a regular file when the names were collected
};

// A file a worker packed into memory. packed false leaves the entry to the writer:
// a directory, standard input, a large file, and any file that could not be packed
// there, whose failure the writer then meets for itself at the entry's turn.
struct PackedData {
    bool packed = false;
    Examined found;
    Written written;
    std::uint32_t crc = 0;
    std::uint64_t input_count = 0;
    std::uint16_t flag_bits = 0;  // the deflater's level flags
    bool text = false;            // the deflater's text/binary guess
    std::vector<std::uint8_t> bytes;
};

// Packs the job's file into memory with the given deflater; seekable tells whether
// the archive's output can be repositioned, which allows the store fall-back. Never
// ends the run; safe on any thread with a deflater of its own. At most
// limit_bytes + 1 bytes of the input are read and packed_bytes_bound(limit_bytes)
// held: a file that turns out larger than the limit (it grew since it was
// examined, or its size was not told) is left to the writer, as a larger one is.
PackedData pack_into_memory(const PackJob& job, bool seekable, compress::Deflater& deflater,
                            std::uint64_t limit_bytes = pack_ahead_limit_bytes);

// On one thread, files up to this size are packed into memory first, so that their
// local header goes out once with its final values, without the seek back to
// rewrite it; the bound keeps one thread's memory as small as before.
constexpr std::uint64_t pack_in_place_limit_bytes = 64 << 10;

// Writes an entry a worker packed, with the same bytes, messages and results as
// pack_entry on an output whose seekability is `seekable`.
Result write_packed_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* output,
                          const PackOptions& options, const PackedData& packed, bool seekable,
                          RunEnding& ending);

}  // namespace tavro::archive
