#pragma once
// Checking an entry's local header against its central header, as a table of
// rules. The reader reads a local header in stages (its signature, its fixed
// fields, the name, the extra field, the data descriptor) and after each stage asks
// for the rules that the bytes read so far decide; no rule reads anything.
//
// Rules are tried in the table's order. The first one broken gives its warning,
// with the entry's name (and, for fields that differ, a line for each differing
// byte, its offset counted from version needed), and the header is refused; the
// reader then reads no further. A stage whose rules all hold says nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/header_parse.h"
#include "archive/records.h"

namespace tavro::archive {

enum class LocalStage { signature, fixed_fields, name, extra, descriptor };

// What the reader has read of one entry's local header up to a stage, and the
// values it gives. The central side is `entry`.
struct LocalReading {
    LocalReading(const ArchiveEntry& central, std::uint64_t directory)
        : entry(central), directory_start(directory) {}

    const ArchiveEntry& entry;
    std::uint64_t directory_start = 0;  // where the central directory starts

    LocalHeader header;  // the signature alone after the first stage; the sizes full
                         // values once the extra field is read
    std::string name;
    bool zip64_too_short = false;
    std::uint64_t data_offset = 0;  // where the entry's data starts
    std::size_t descriptor_length = 0;
    DataDescriptor descriptor;  // read when the local flags ask for one
};

// Whether the local flags say a data descriptor follows the data.
bool has_descriptor(const LocalReading& reading);

// Tries the rules of this stage; false, after the broken rule's warnings, when one
// is broken.
bool passes_local_rules(LocalStage stage, const LocalReading& reading);

}  // namespace tavro::archive
