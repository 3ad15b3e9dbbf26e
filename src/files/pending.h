#pragma once
// The pending list: files found on disk that are not yet in the archive, in the
// order they were registered, and the check that no two of them would be stored
// under one name.
//
// register_name marks an old entry for packing again when the name is already in
// the archive (find_entry folds letter case), skips the archive file itself, and
// otherwise appends a PendingFile. check_duplicates merges exact repeats of a disk
// name silently and returns BadArguments (16) after three warnings when two
// different disk names map to one stored name.
#include <list>
#include <string>

namespace tavro {

struct PendingFile {
    std::string disk_name;    // as registered; "/" separators; a directory's ends in "/"
    std::string stored_name;  // to_internal_name(disk_name)
    std::string lookup_name;  // to_external_name(stored_name)
    bool dos_flag = false;
};

struct PendingList {
    // std::list keeps appending and removal constant-time and iterators stable.
    std::list<PendingFile> files;
    std::size_t count() const { return files.size(); }
};

}  // namespace tavro

namespace tavro::files {

using PendingIterator = std::list<PendingFile>::iterator;

// 0, or OutOfMemory. An empty stored name ends the run through fail_logic
// ("empty name without -j or -r").
int register_name(const std::string& disk_name, bool is_directory);
// Unlinks and releases one record; returns the record that followed it.
PendingIterator drop_pending(PendingIterator file);
// 0, OutOfMemory, or BadArguments after its three warnings.
int check_duplicates();
// Forgets the archive status recorded for the self-test (for tests).
void reset_archive_status();

}  // namespace tavro::files
