#pragma once
// Packing one entry of the passes into the new archive: from what a pack-ahead
// worker packed into memory for it, from memory for a small file when one thread
// packs, or streaming; and, when packing threads ran out of memory on it, packed
// again on one thread. A failure that ends the run ends it here; the others are
// the caller's to report.
#include "archive/packer.h"
#include "archive/records.h"
#include "base/errors.h"
#include "driver/archive_output.h"

namespace tavro::driver {

// Packs the entry just begun on output, from memory when it could be packed there;
// progress watches it while it streams. known_regular: the file was a regular file
// when the names were collected. 0, OpenFailure (the file cannot be opened),
// no_match (a directory has its name), or another code the caller ends the run with.
Result pack(ArchiveOutput& output, ArchiveEntry& entry, const archive::ProgressWatch* progress,
            bool known_regular);

}  // namespace tavro::driver
