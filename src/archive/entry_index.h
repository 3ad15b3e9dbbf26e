#pragma once
// The sorted name index over the old entries and the lookup by name. The index is
// ordered by stored_name under compare_names_nocase (names equal apart from case
// by their bytes) and searched by lookup_name; the two orders agree because lookup
// names equal stored names here.
#include <string>
#include <unordered_map>

#include "archive/records.h"
#include "files/pending.h"

namespace tavro::archive {

// Fills state.index with every entry, sorted. Throws std::bad_alloc.
void build_index(ArchiveState& state);
// The entry of state whose lookup_name is exactly the key, else the first one equal
// to it apart from the case of A-Z, or nullptr (also when there is no index).
ArchiveEntry* find_entry(const ArchiveState& state, const std::string& lookup_name);

// The old entries as the registering of names sees them: found through the index,
// marked for packing again from a name on disk.
class IndexedEntries final : public files::OldEntries {
public:
    explicit IndexedEntries(ArchiveState& state) : state_(state) {}
    bool repack(const std::string& lookup_name, const NameText& disk_name, bool dos_flag) override;
    bool repack_other_case(const std::string& lookup_name, const NameText& disk_name,
                           bool dos_flag) override;
    bool mark_matching(const std::string& pattern) override;

private:
    ArchiveState& state_;
    // The entries taken by a name of another letter case, with that name: a file of
    // the same name may take one again, as it may an entry of its own name.
    std::unordered_map<const ArchiveEntry*, std::string> taken_by_other_case_;
};

}  // namespace tavro::archive
