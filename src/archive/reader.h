#pragma once
// Reading an existing archive. The central directory is trusted for the list of
// entries, but every entry's local header is checked against its central header
// and an archive in which they disagree is refused (BadStructure, after warnings
// naming the entry). So is one whose records overlap: every central header lies
// before the end record, their number is the end record's count (modulo 65536),
// and each entry's local header, data and descriptor lie before the central
// directory and apart from every other entry's. There is no repair mode.
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "base/errors.h"

namespace tavro::archive {

// The argument with backslashes turned into "/" and ".zip" appended when its last
// component holds no ".". Throws std::bad_alloc.
std::string archive_name_with_suffix(std::string_view argument);

// Loads the archive named name into state: entries in central-directory order with
// mark 0, the archive comment, preamble_length and the sorted index. A name that
// cannot be opened, an empty name and "-" give an empty state and Ok. Otherwise Ok,
// UnexpectedEnd, BadStructure, OutOfMemory or ReadFailure.
ZipError read_archive(ArchiveState& state, const std::string& name);

// For an archive that failed its check: whether it holds, from offset `from` on,
// the rest of an intact archive, as a copy from the front that stopped at `from`
// leaves what it writes over: its own end record and central directory lie wholly
// at or past `from` and read whole, every entry whose local header is not wholly
// before `from` checks out against them, and only headers wholly before it may
// fail. The names its central directory lists go to *names. No warnings are given.
// Throws std::bad_alloc.
bool intact_from(const std::string& name, std::uint64_t from, std::vector<std::string>* names);

}  // namespace tavro::archive
