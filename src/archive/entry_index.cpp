// The sorted index over the old entries and the binary search that finds an entry
// by name, letter case aside.
#include "archive/entry_index.h"

#include <algorithm>

#include "files/patterns.h"

namespace tavro::archive {

void build_index(ArchiveState& state) {
    state.index.clear();
    // Reserving up front means the loop below never reallocates; if memory runs out here, the
    // index is left empty and lookups find nothing.
    state.index.reserve(state.entries.size());
    // The index borrows pointers while state.entries keeps ownership, so it must be rebuilt after
    // entries are added or removed.
    for (auto& entry : state.entries) state.index.push_back(entry.get());
    // The sort is not stable: among names equal apart from case, which one a lookup returns is
    // unspecified.
    std::sort(state.index.begin(), state.index.end(), [](ArchiveEntry* a, ArchiveEntry* b) {
        return files::compare_names_nocase(a->stored_name.c_str(), b->stored_name.c_str()) < 0;
    });
}

ArchiveEntry* find_entry(const ArchiveState& state, const std::string& lookup_name) {
    const auto& index = state.index;
    // Without this check, size() - 1 would wrap around for an empty index.
    if (index.empty()) return nullptr;
    std::size_t low = 0;
    std::size_t high = index.size() - 1;
    while (low <= high) {
        std::size_t middle = low + (high - low) / 2;
        int order =
            files::compare_names_nocase(lookup_name.c_str(), index[middle]->lookup_name.c_str());
        if (order == 0) return index[middle];
        if (order < 0) {
            // The bounds are unsigned, so middle - 1 would wrap at 0. With three entries and a key
            // below them all, middle goes 1, then 0, and the search ends here.
            if (middle == 0) break;
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return nullptr;
}

bool IndexedEntries::repack(const std::string& lookup_name, const NameText& disk_name,
                            bool dos_flag) {
    ArchiveEntry* entry = find_entry(state_, lookup_name);
    if (entry == nullptr) return false;
    // The entry keeps the stored name it was read with.
    entry->mark = 1;
    entry->disk_name = disk_name;
    entry->dos_flag = dos_flag;
    return true;
}

bool IndexedEntries::mark_matching(const std::string& pattern) {
    bool matched = false;
    // Scans the entries themselves, so it works without an index; marks already set on entries
    // that don't match stay.
    for (auto& entry : state_.entries) {
        if (files::match_file_name(pattern.c_str(), entry->stored_name.c_str())) {
            entry->mark = 1;
            matched = true;
        }
    }
    return matched;
}

}  // namespace tavro::archive
