#pragma once
// The sorted name index over the old entries and the lookup by name. The index is
// ordered by stored_name and searched by lookup_name under compare_names_nocase;
// the two orders agree because lookup names equal stored names here.
#include <string>

#include "archive/records.h"

namespace tavro::archive {

// Fills state.index with every entry, sorted. Throws std::bad_alloc.
void build_index(ArchiveState& state);
// The entry of the run's archive_state whose lookup_name equals the key apart from
// the case of A-Z, or nullptr (also when there is no index).
ArchiveEntry* find_entry(const std::string& lookup_name);

}  // namespace tavro::archive
