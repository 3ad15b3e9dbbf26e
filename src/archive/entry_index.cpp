// The sorted index over the old entries and the binary search that finds an entry
// by name, letter case aside.
#include "archive/entry_index.h"

#include <algorithm>

#include "driver/run_state.h"
#include "files/patterns.h"

namespace tavro::archive {

void build_index(ArchiveState& state) {
    state.index.clear();
    state.index.reserve(state.entries.size());
    for (auto& entry : state.entries) state.index.push_back(entry.get());
    std::sort(state.index.begin(), state.index.end(), [](ArchiveEntry* a, ArchiveEntry* b) {
        return files::compare_names_nocase(a->stored_name.c_str(), b->stored_name.c_str()) < 0;
    });
}

ArchiveEntry* find_entry(const std::string& lookup_name) {
    const auto& index = archive_state.index;
    if (index.empty()) return nullptr;
    std::size_t low = 0;
    std::size_t high = index.size() - 1;
    while (low <= high) {
        std::size_t middle = low + (high - low) / 2;
        int order =
            files::compare_names_nocase(lookup_name.c_str(), index[middle]->lookup_name.c_str());
        if (order == 0) return index[middle];
        if (order < 0) {
            if (middle == 0) break;
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return nullptr;
}

}  // namespace tavro::archive
