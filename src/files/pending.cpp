// Registering found names, and the check that no two of them share a stored name.
#include "files/pending.h"

#include <algorithm>
#include <new>
#include <vector>

#include "archive/entry_index.h"
#include "driver/errors.h"
#include "driver/run_state.h"
#include "files/names.h"
#include "platform/platform.h"

namespace tavro::files {
namespace {

// The archive's own status, taken once per run, so that a wildcard that reaches the
// archive file does not add the archive to itself.
enum class ArchiveStatus { Unsettled, NotComparable, Recorded };
ArchiveStatus archive_status_state = ArchiveStatus::Unsettled;
platform::FileStatus archive_status;

void settle_archive_status() {
    if (archive_status_state != ArchiveStatus::Unsettled) return;
    // Standard output has no file to compare with.
    const bool recorded = run_state.archive_name != "-" &&
                          platform::status_of(run_state.archive_name.c_str(), &archive_status);
    archive_status_state = recorded ? ArchiveStatus::Recorded : ArchiveStatus::NotComparable;
}

bool same_file(const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.mode == b.mode && a.serial == b.serial && a.device == b.device && a.owner == b.owner &&
           a.group == b.group && a.size == b.size && a.modification_time == b.modification_time &&
           a.change_time == b.change_time;
}

bool is_the_archive(const std::string& disk_name) {
    settle_archive_status();
    if (archive_status_state != ArchiveStatus::Recorded) return false;
    platform::FileStatus status;
    return platform::status_of(disk_name.c_str(), &status) && same_file(status, archive_status);
}

}  // namespace

int register_name(const std::string& disk_name, bool is_directory) {
    try {
        bool dos_flag = false;
        std::string stored = to_internal_name(disk_name, is_directory, &dos_flag);
        if (stored.empty()) driver::fail_logic("empty name without -j or -r");
        std::string lookup = to_external_name(stored);

        // Already in the archive (letter case aside): pack that entry again; it keeps
        // the stored name it was read with.
        if (ArchiveEntry* entry = archive::find_entry(lookup)) {
            std::string name_on_disk = disk_name;
            entry->mark = 1;
            entry->disk_name = std::move(name_on_disk);
            entry->dos_flag = dos_flag;
            return Ok;
        }

        if (is_the_archive(disk_name)) return Ok;

        // push_back either links the whole record in or leaves the list unchanged.
        pending_list.files.push_back(
            PendingFile{disk_name, std::move(stored), std::move(lookup), dos_flag});
        return Ok;
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    }
}

PendingIterator drop_pending(PendingIterator file) {
    return pending_list.files.erase(file);
}

int check_duplicates() {
    auto& files = pending_list.files;
    if (files.empty()) return Ok;
    std::vector<PendingIterator> table;
    try {
        table.reserve(files.size());
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    } catch (const std::length_error&) {
        return OutOfMemory;
    }
    for (auto file = files.begin(); file != files.end(); ++file) table.push_back(file);

    // std::string compares bytes as unsigned values. The sorts are stable so that
    // the record kept of a repeat is the first one registered, and the archive's
    // order follows the command line.
    std::stable_sort(table.begin(), table.end(), [](PendingIterator a, PendingIterator b) {
        return a->disk_name < b->disk_name;
    });

    // Exact repeats of a disk name are one file named twice: keep one, silently.
    std::size_t k = table.size() - 1;
    for (std::size_t j = table.size() - 1; j >= 1; --j) {
        if (table[j - 1]->disk_name == table[j]->disk_name) {
            drop_pending(table[j]);
        } else {
            table[k--] = table[j];
        }
    }
    table[k] = table[0];
    table.erase(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(k));

    std::stable_sort(table.begin(), table.end(), [](PendingIterator a, PendingIterator b) {
        return a->stored_name < b->stored_name;
    });
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (table[i - 1]->stored_name == table[i]->stored_name) {
            driver::warn("  first full name: ", table[i - 1]->disk_name);
            driver::warn(" second full name: ", table[i]->disk_name);
            driver::warn("name in zip file repeated: ", table[i]->stored_name);
            return BadArguments;
        }
    }
    return Ok;
}

void reset_archive_status() {
    archive_status_state = ArchiveStatus::Unsettled;
}

}  // namespace tavro::files
