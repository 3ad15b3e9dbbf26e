// The sorted index over the old entries and the binary search that finds an entry
// by name: its own name first, letter case aside only where none has it.
#include "archive/entry_index.h"

#include <algorithm>
#include <cstring>

#include "files/patterns.h"

namespace tavro::archive {
namespace {

// Letter case aside, then byte by byte: entries whose names differ only in case
// lie together, always in the same order.
bool index_order(const ArchiveEntry* a, const ArchiveEntry* b) {
    const int folded = files::compare_names_nocase(a->stored_name.c_str(), b->stored_name.c_str());
    if (folded != 0) return folded < 0;
    return std::strcmp(a->stored_name.c_str(), b->stored_name.c_str()) < 0;
}

// Orders an entry and a lookup name by the name alone, letter case aside.
struct FoldedNameOrder {
    bool operator()(const ArchiveEntry* entry, const std::string& name) const {
        return files::compare_names_nocase(entry->lookup_name.c_str(), name.c_str()) < 0;
    }
    bool operator()(const std::string& name, const ArchiveEntry* entry) const {
        return files::compare_names_nocase(name.c_str(), entry->lookup_name.c_str()) < 0;
    }
};

// The entries whose lookup_name equals the key apart from letter case, in index order.
auto entries_of_name(const ArchiveState& state, const std::string& lookup_name) {
    return std::equal_range(state.index.begin(), state.index.end(), lookup_name, FoldedNameOrder{});
}

ArchiveEntry* entry_of_exact_name(const ArchiveState& state, const std::string& lookup_name) {
    const auto [first, last] = entries_of_name(state, lookup_name);
    const auto exact = std::find_if(
        first, last, [&](const ArchiveEntry* entry) { return entry->lookup_name == lookup_name; });
    return exact == last ? nullptr : *exact;
}

void mark_for_repacking(ArchiveEntry& entry, const NameText& disk_name, bool dos_flag) {
    // The entry keeps the stored name it was read with.
    entry.mark = 1;
    entry.disk_name = disk_name;
    entry.dos_flag = dos_flag;
}

}  // namespace

void build_index(ArchiveState& state) {
    state.index.clear();
    state.index.reserve(state.entries.size());
    for (auto& entry : state.entries) state.index.push_back(entry.get());
    std::sort(state.index.begin(), state.index.end(), index_order);
}

ArchiveEntry* find_entry(const ArchiveState& state, const std::string& lookup_name) {
    if (ArchiveEntry* exact = entry_of_exact_name(state, lookup_name)) return exact;
    const auto [first, last] = entries_of_name(state, lookup_name);
    return first == last ? nullptr : *first;
}

bool IndexedEntries::repack(const std::string& lookup_name, const NameText& disk_name,
                            bool dos_flag) {
    ArchiveEntry* entry = entry_of_exact_name(state_, lookup_name);
    if (entry == nullptr) return false;
    mark_for_repacking(*entry, disk_name, dos_flag);
    return true;
}

bool IndexedEntries::repack_other_case(const std::string& lookup_name, const NameText& disk_name,
                                       bool dos_flag) {
    const auto [first, last] = entries_of_name(state_, lookup_name);
    for (auto at = first; at != last; ++at) {
        ArchiveEntry* entry = *at;
        if (entry->mark == 1) {
            // Taken by its own name (or a pattern), or by a name of another case:
            // packing this file into it would put one file's data under the other's
            // name.
            const auto taken = taken_by_other_case_.find(entry);
            if (taken == taken_by_other_case_.end() || taken->second != lookup_name) continue;
        } else {
            taken_by_other_case_.emplace(entry, lookup_name);
        }
        mark_for_repacking(*entry, disk_name, dos_flag);
        return true;
    }
    return false;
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
