#pragma once
// The argument walk. The first word that is not an option names the archive, which
// is read (after any other run updating it is done, and once an interrupted copy
// of it is settled), or "-" sends the archive to standard output; every word after
// it names files, collected into the pending list and the old entries' marks as it
// is taken, with their packing begun beside them. No word at all zips standard
// input to standard output. An option ends the run.
#include <string>
#include <vector>

#include "archive/records.h"
#include "files/pending.h"

namespace tavro::driver {

// Takes the arguments (after the program's name) over: each one is released once
// it is taken, room and all, so that a response file of many names is not held
// twice, as words and as names. archive_name gets the archive's name, records its
// old entries, pending the files to add.
void walk_arguments(std::vector<std::string>& arguments, std::string& archive_name,
                    ArchiveState& records, PendingList& pending);

// Opens and reads every list file named by an argument of the form "-...i@name" or
// "-...x@name" before the walk: a missing file ends the run with OpenFailure.
void prescan_pattern_lists(const std::vector<std::string>& arguments);

}  // namespace tavro::driver
