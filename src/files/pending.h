#pragma once
// The pending list: files found on disk that are not yet in the archive, in the
// order they were registered, and the check that no two of them would be stored
// under one name.
//
// register_name marks an old entry for packing again when the name is already in
// the archive (the lookup folds letter case), skips the archive file itself, and
// otherwise appends a PendingFile. check_duplicates merges exact repeats of a disk
// name silently and returns BadArguments (16) after three warnings when two
// different disk names map to one stored name.
#include <list>
#include <string>

#include "base/errors.h"
#include "base/name_text.h"
#include "platform/platform.h"

namespace tavro {

struct PendingFile {
    NameText disk_name;    // as registered; "/" separators; a directory's ends in "/"
    NameText stored_name;  // to_internal_name(disk_name)
    NameText lookup_name;  // to_external_name(stored_name)
    bool dos_flag = false;
    // Found on disk while the names were collected, and then a regular file: the
    // selection need not look for it again, and packing may open it at once.
    bool examined = false;
    bool regular = false;
};

struct PendingList {
    // std::list keeps appending and removal constant-time and iterators stable.
    std::list<PendingFile> files;
    std::size_t count() const { return files.size(); }
};

}  // namespace tavro

namespace tavro::files {

using PendingIterator = std::list<PendingFile>::iterator;

// The old archive's entries as registering a name needs them; the layer above
// answers for them, so that this one never sees the archive's records.
class OldEntries {
public:
    // The entry stored under lookup_name (letter case aside) is packed again from
    // disk_name; false when the archive holds no such entry.
    virtual bool repack(const std::string& lookup_name, const NameText& disk_name,
                        bool dos_flag) = 0;
    // Marks for packing again every entry whose stored name matches the pattern;
    // false when none does.
    virtual bool mark_matching(const std::string& pattern) = 0;

protected:
    ~OldEntries() = default;
};

// What registering names needs for one run: the list they go on, the old entries,
// and the archive's own name, whose file is never added to itself.
class Registry {
public:
    Registry(PendingList& pending, OldEntries& old_entries, std::string archive_name)
        : pending(pending), old_entries(old_entries), archive_name_(std::move(archive_name)) {}

    PendingList& pending;
    OldEntries& old_entries;
    // A failure that ends the run, for the driver (see ends_the_run).
    RunEnding ending;

    // True when disk_name is the archive's own file; known is its status when the
    // caller has it already. The archive's status is taken once, at the first question.
    bool is_the_archive(const std::string& disk_name, const platform::FileStatus* known);

private:
    enum class ArchiveStatus { Unsettled, NotComparable, Recorded };
    std::string archive_name_;  // "-" in standard-output mode: no file to compare with
    ArchiveStatus archive_status_state_ = ArchiveStatus::Unsettled;
    platform::FileStatus archive_status_{};
};

// 0; running out of memory throws std::bad_alloc, which the driver turns into
// OutOfMemory where it calls in. An empty stored name ends the run as an internal
// logic error ("empty name without -j or -r"): ends_the_run, with registry.ending. known: the
// file's status, when the caller has it; examined_as_named: it was taken under disk_name
// itself, so that the file need not be looked for again.
[[nodiscard]] int register_name(Registry& registry, const std::string& disk_name, bool is_directory,
                                const platform::FileStatus* known = nullptr,
                                bool examined_as_named = true);
// Unlinks and releases one record; returns the record that followed it.
PendingIterator drop_pending(PendingList& pending, PendingIterator file);
// 0, BadArguments after its three warnings, or OutOfMemory (also thrown as
// std::bad_alloc).
[[nodiscard]] int check_duplicates(PendingList& pending);

}  // namespace tavro::files
