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

namespace tavro::archive {

struct CopyRun {
    std::uint64_t from = 0;               // the run's first byte in the old archive
    std::uint64_t to = 0;                 // and in the new one
    std::uint64_t length = 0;             // 0: nothing gathered
    std::uint64_t preamble_length = 0;    // bytes of the old preamble at its start
    const ArchiveEntry* first = nullptr;  // its first entry, none while only a preamble
    std::size_t entry_count = 0;
};

// The old archive's preamble starts the run; output_offset passes it.
void gather_preamble(ArchiveState& state, CopyRun& run);

// The entry's block (local header with the old local extra field, data, descriptor)
// joins the run: its local_offset moves to output_offset, which passes the block.
// When the block does not continue the run in the old archive, the run gathered so
// far is copied first, with copy_gathered's results.
[[nodiscard]] int gather_entry(ArchiveState& state, CopyRun& run, ArchiveEntry& entry,
                               std::FILE* in, std::FILE* out, const ArchiveEntry** failed);

// Copies what the run holds from in to out and empties it. 0, UnexpectedEnd (the old
// archive ends before the run: a recorded size runs past its end), TempFailure or
// ReadFailure; on failure *failed is the entry being copied, or none for the preamble.
[[nodiscard]] int copy_gathered(const ArchiveState& state, CopyRun& run, std::FILE* in,
                                std::FILE* out, const ArchiveEntry** failed);

}  // namespace tavro::archive
