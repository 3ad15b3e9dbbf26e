// Registering found names, and the check that no two of them share a stored name.
#include "files/pending.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/errors.h"
#include "files/names.h"
#include "platform/platform.h"

namespace tavro {

void PendingRecords::remove(PendingFile& file) {
    file.removed = true;
    --live_;
    while (!slots_.empty() && slots_.front().removed) slots_.pop_front();
}

PendingRecords::iterator PendingRecords::erase(iterator file) {
    iterator next = file;
    ++next;
    remove(*file);
    // Releasing the last record leaves no end to point to but the new one.
    return slots_.empty() ? end() : next;
}

}  // namespace tavro

namespace tavro::files {
namespace {

// Two statuses of one file. A device left unknown (status_without_device) is
// not compared here: the caller asks for it where the rest agrees.
bool same_file(const platform::FileStatus& a, const platform::FileStatus& b) {
    const bool same_device = !a.device_known || !b.device_known || a.device == b.device;
    return a.mode == b.mode && a.serial == b.serial && same_device && a.owner == b.owner &&
           a.group == b.group && a.size == b.size && a.modification_time == b.modification_time &&
           a.change_time == b.change_time;
}

// The device of the file that a name reaches, when it is still the file of that
// serial: a name that reaches another file by now is no longer this one's.
bool learn_device(const NameText& name, std::uint64_t serial, std::uint64_t* device) {
    platform::FileStatus status;
    if (!platform::status_of(name.c_str(), &status) || status.serial != serial) return false;
    *device = status.device;
    return true;
}

}  // namespace

bool Registry::is_the_archive(const std::string& disk_name, const platform::FileStatus* known) {
    if (archive_status_state_ == ArchiveStatus::Unsettled) {
        const bool recorded =
            archive_name_ != "-" && platform::status_of(archive_name_.c_str(), &archive_status_);
        archive_status_state_ = recorded ? ArchiveStatus::Recorded : ArchiveStatus::NotComparable;
    }
    if (archive_status_state_ != ArchiveStatus::Recorded) return false;
    if (known != nullptr && !same_file(*known, archive_status_)) return false;
    if (known != nullptr && known->device_known) return true;
    // All but the volume agrees (or nothing is known): the whole status decides.
    platform::FileStatus status;
    return platform::status_of(disk_name.c_str(), &status) && same_file(status, archive_status_);
}

bool Registry::is_another_spelling(const NameText& disk_name, const platform::FileStatus* known) {
    if (!platform::names_have_other_spellings || known == nullptr) return false;
    const auto [first, end] = first_names_.equal_range(known->serial);
    FirstName mine{disk_name, known->device, known->device_known};
    if (first != end && !mine.device_known)
        mine.device_known = learn_device(disk_name, known->serial, &mine.device);
    if (mine.device_known) {
        for (auto earlier = first; earlier != end; ++earlier) {
            FirstName& other = earlier->second;
            if (!other.device_known)
                other.device_known = learn_device(other.name, known->serial, &other.device);
            if (!other.device_known || other.device != mine.device) continue;
            // One file under two names: two spellings of one entry are one name,
            // while two entries (hard links) are two files, as everywhere.
            return platform::one_directory_entry(other.name.c_str(), disk_name.c_str());
        }
    }
    first_names_.emplace(known->serial, std::move(mine));
    return false;
}

Result register_name(Registry& registry, const std::string& disk_name, bool is_directory,
                     const platform::FileStatus* known, bool examined_as_named) {
    bool dos_flag = false;
    std::string stored = to_internal_name(disk_name, is_directory, &dos_flag);
    if (stored.empty()) return end_run(registry.ending, LogicError, "empty name without -j or -r");
    std::string lookup = to_external_name(stored);

    const NameText disk_text(disk_name);
    // A name given twice is one name; on Windows so are two spellings of it.
    if (registry.is_another_spelling(disk_text, known)) return Ok;
    // Already in the archive under its own name: pack that entry again. One whose
    // name differs only in case may go to such an entry later, once every name has
    // had the chance to claim its own.
    if (registry.old_entries.repack(lookup, disk_text, dos_flag)) return Ok;

    if (registry.is_the_archive(disk_name, known)) return Ok;

    // Names that agree share their text.
    const NameText stored_text = stored == disk_name ? disk_text : NameText(stored);
    const NameText lookup_text = lookup == stored ? stored_text : NameText(lookup);
    // push_back either links the whole record in or leaves the list unchanged.
    const bool examined = known != nullptr && examined_as_named;
    const bool regular = examined && known->is_regular;
    const PendingFile file{disk_text, stored_text, lookup_text, dos_flag, examined, regular};
    registry.pending.files.push_back(file);
    if (registry.new_files != nullptr) registry.new_files->added(file);
    return Ok;
}

PendingIterator drop_pending(PendingList& pending, PendingIterator file) {
    return pending.files.erase(file);
}

void take_entries_of_other_case(PendingList& pending, OldEntries& old_entries) {
    for (auto file = pending.files.begin(); file != pending.files.end();) {
        if (old_entries.repack_other_case(file->lookup_name, file->disk_name, file->dos_flag)) {
            file = drop_pending(pending, file);
        } else {
            ++file;
        }
    }
}

ZipError check_duplicates(PendingList& pending) {
    auto& files = pending.files;
    if (files.empty()) return Ok;
    // Pointers, not iterators: the table is as long as the list.
    std::vector<PendingFile*> table;
    try {
        table.reserve(files.size());
    } catch (const std::length_error&) {
        return OutOfMemory;  // more names than a table can count
    }
    for (PendingFile& file : files) table.push_back(&file);

    // std::string compares bytes as unsigned values. The sorts are stable so that
    // the record kept of a repeat is the first one registered, and the archive's
    // order follows the command line.
    std::stable_sort(table.begin(), table.end(), [](const PendingFile* a, const PendingFile* b) {
        return a->disk_name < b->disk_name;
    });

    // Exact repeats of a disk name are one file named twice: keep one, silently.
    std::size_t k = table.size() - 1;
    for (std::size_t j = table.size() - 1; j >= 1; --j) {
        if (table[j - 1]->disk_name == table[j]->disk_name) {
            files.remove(*table[j]);
        } else {
            table[k--] = table[j];
        }
    }
    table[k] = table[0];
    table.erase(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(k));

    std::stable_sort(table.begin(), table.end(), [](const PendingFile* a, const PendingFile* b) {
        return a->stored_name < b->stored_name;
    });
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (table[i - 1]->stored_name == table[i]->stored_name) {
            warn("  first full name: ", table[i - 1]->disk_name);
            warn(" second full name: ", table[i]->disk_name);
            warn("name in zip file repeated: ", table[i]->stored_name);
            return BadArguments;
        }
    }
    return Ok;
}

}  // namespace tavro::files
