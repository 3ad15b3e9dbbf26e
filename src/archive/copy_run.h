#pragma once
// The old bytes that the new archive takes over unchanged, the preamble and every
// entry copied as it was, are gathered for as long as each continues the one before
// it in the old archive, and copied as one range. The kernel copies the range, and
// where the file system shares blocks between files (XFS, btrfs), it shares every
// block of it but the two at its ends, so a long range costs next to nothing: while
// nothing before it has changed, the range lies at the same offsets in both files.
//
// Nothing else may be written to the new archive while a run holds bytes: the
// caller copies the run before it packs an entry, and after the last old entry.
#include <cstdint>
#include <cstdio>

#include "archive/records.h"
#include "base/errors.h"

namespace tavro::archive {

struct CopyRun {
    std::uint64_t from = 0;               // the run's first byte in the old archive
    std::uint64_t to = 0;                 // and in the new one
    std::uint64_t length = 0;             // 0: nothing gathered
    std::uint64_t preamble_length = 0;    // bytes of the old preamble at its start
    const ArchiveEntry* first = nullptr;  // its first entry, none while only a preamble
    std::size_t entry_count = 0;
};

// A run is copied in pieces of this size, so that the disk can write one piece
// while the next is copied and the final sync finds little left to do. A power of
// two, so that pieces end on a block boundary of any file system.
constexpr std::uint64_t copy_piece_bytes = 32 << 20;

// The old archive's preamble starts the run; output_offset passes it.
void gather_preamble(ArchiveState& state, CopyRun& run);

// Whether the entry's block continues the run in the old archive; an empty run
// takes any block.
bool continues_run(const CopyRun& run, const ArchiveEntry& entry);

// The entry's block (local header with the old local extra field, data, descriptor)
// joins the run, which it must continue: its local_offset moves to output_offset,
// which passes the block.
void gather_entry(ArchiveState& state, CopyRun& run, ArchiveEntry& entry);

// Copies the run's bytes from in to out, up to the next multiple of piece_bytes (a
// power of two) in the new archive, or all of them for 0; the run keeps the rest.
// Ok, UnexpectedEnd (the old archive ends before the run: a recorded size runs past
// its end), TempFailure or ReadFailure; on failure the run is emptied and *failed
// is the entry being copied, or none for the preamble.
ZipError copy_gathered(const ArchiveState& state, CopyRun& run, std::FILE* in, std::FILE* out,
                       const ArchiveEntry** failed, std::uint64_t piece_bytes = 0);

}  // namespace tavro::archive
