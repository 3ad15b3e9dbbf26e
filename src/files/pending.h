#pragma once
// The pending list: files found on disk that are not yet in the archive, in the
// order they were registered, and the check that no two of them would be stored
// under one name.
//
// register_name marks an old entry for packing again when the name is already in
// the archive, skips the archive file itself, and otherwise appends a PendingFile;
// once every name is in, take_entries_of_other_case lets a new name take an old
// entry that differs from it only in letter case and that no file of its own name
// took. check_duplicates merges exact repeats of a disk
// name silently and returns BadArguments (16) after three warnings when two
// different disk names map to one stored name.
#include <cstddef>
#include <deque>
#include <iterator>
#include <string>
#include <unordered_map>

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
    bool removed = false;  // set by PendingRecords on removal; never visited after
};
// Three text pointers and the flags, nothing between.
static_assert(sizeof(PendingFile) <= 32);

// The records in the order they were registered, 32 bytes each, in blocks: a run may
// register hundreds of thousands of names, and a list would give each record two
// links and an allocation of its own. Erasing a record marks it removed; the removed
// records at the front are released, so that the packing pass, which erases each
// record as it is done, gives the memory back as it goes. Iterators stay valid until
// the next push_back, but for those of erased records.
class PendingRecords {
    using Slots = std::deque<PendingFile>;

public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PendingFile;
        using difference_type = std::ptrdiff_t;
        using pointer = PendingFile*;
        using reference = PendingFile&;

        iterator() = default;
        PendingFile& operator*() const { return *at_; }
        PendingFile* operator->() const { return &*at_; }
        iterator& operator++() {
            ++at_;
            skip_removed();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

    private:
        friend class PendingRecords;
        iterator(Slots* slots, Slots::iterator at) : slots_(slots), at_(at) { skip_removed(); }
        void skip_removed() {
            while (at_ != slots_->end() && at_->removed) ++at_;
        }
        Slots* slots_ = nullptr;
        Slots::iterator at_;
    };

    iterator begin() { return iterator(&slots_, slots_.begin()); }
    iterator end() { return iterator(&slots_, slots_.end()); }
    PendingFile& front() { return *begin(); }
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }

    // Either appends the record or leaves the records unchanged. Throws std::bad_alloc.
    void push_back(const PendingFile& file) {
        slots_.push_back(file);
        ++live_;
    }
    // Removes the record; returns the one that followed it.
    iterator erase(iterator file);
    // Removes the record, which must be one of these.
    void remove(PendingFile& file);
    void clear() {
        slots_.clear();
        live_ = 0;
    }

private:
    Slots slots_;
    std::size_t live_ = 0;
};

struct PendingList {
    PendingRecords files;
    std::size_t count() const { return files.size(); }
};

}  // namespace tavro

namespace tavro::files {

using PendingIterator = PendingRecords::iterator;

// The old archive's entries as registering a name needs them; the layer above
// answers for them, so that this one never sees the archive's records.
class OldEntries {
public:
    // The entry stored under exactly lookup_name is packed again from disk_name;
    // false when the archive holds no such entry.
    virtual bool repack(const std::string& lookup_name, const NameText& disk_name,
                        bool dos_flag) = 0;
    // An entry stored under lookup_name apart from the case of A-Z, which no other
    // name took, is packed again from disk_name; false when there is none.
    virtual bool repack_other_case(const std::string& lookup_name, const NameText& disk_name,
                                   bool dos_flag) = 0;
    // Marks for packing again every entry whose stored name matches the pattern;
    // false when none does.
    virtual bool mark_matching(const std::string& pattern) = 0;

protected:
    ~OldEntries() = default;
};

// Told of each file as it is put on the pending list, in that order, so that its
// packing can begin while the names are still being found.
class NewFiles {
public:
    virtual void added(const PendingFile& file) noexcept = 0;

protected:
    ~NewFiles() = default;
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
    // Told of every file put on the list, when there is one to tell.
    NewFiles* new_files = nullptr;

    // True when disk_name is the archive's own file; known is its status when the
    // caller has it already. The archive's status is taken once, at the first question.
    bool is_the_archive(const std::string& disk_name, const platform::FileStatus* known);
    // True when disk_name reaches, by another spelling (letter case, a short
    // name), the directory entry of a file registered before; otherwise it is
    // remembered for the names still to come. Always false where a name has one
    // spelling only.
    bool is_another_spelling(const NameText& disk_name, const platform::FileStatus* known);

private:
    // The first name registered for a file, and its volume's serial number once known.
    struct FirstName {
        NameText name;
        std::uint64_t device;
        bool device_known;
    };
    // Filed by the file's index alone, which discovery learns cheaply; an index
    // is a file's only on its volume, so the volumes of two names that share one
    // are asked when they meet.
    std::unordered_multimap<std::uint64_t, FirstName> first_names_;
    enum class ArchiveStatus { Unsettled, NotComparable, Recorded };
    std::string archive_name_;  // "-" in standard-output mode: no file to compare with
    ArchiveStatus archive_status_state_ = ArchiveStatus::Unsettled;
    platform::FileStatus archive_status_{};
};

// Ok; running out of memory throws std::bad_alloc, which the driver turns into
// OutOfMemory where it calls in. An empty stored name ends the run as an internal
// logic error ("empty name without -j or -r"): ends_the_run, with registry.ending. known: the
// file's status, when the caller has it; examined_as_named: it was taken under disk_name
// itself, so that the file need not be looked for again.
Result register_name(Registry& registry, const std::string& disk_name, bool is_directory,
                     const platform::FileStatus* known = nullptr, bool examined_as_named = true);
// Unlinks and releases one record; returns the record that followed it.
PendingIterator drop_pending(PendingList& pending, PendingIterator file);
// After the last name: each new file whose name differs from an old entry's only in
// letter case packs that entry again, where no file of the entry's own name does
// (DOS names are stored in upper case); it is then no longer new. Throws std::bad_alloc.
void take_entries_of_other_case(PendingList& pending, OldEntries& old_entries);
// Ok, BadArguments after its three warnings, or OutOfMemory (also thrown as
// std::bad_alloc).
ZipError check_duplicates(PendingList& pending);

}  // namespace tavro::files
