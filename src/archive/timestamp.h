#pragma once
// The extended timestamp extra field (ID 0x5455, "UT"): 9 bytes holding the
// modification time in seconds since 1970 UTC, the same bytes in the local and
// the central header. Built only when TZ is set and not empty.
#include "archive/records.h"
#include "base/errors.h"
#include "files/file_times.h"

namespace tavro::archive {

constexpr std::size_t timestamp_field_bytes = 9;

// Sets entry.extra and entry.central_extra to the field when timezone_set (TZ is
// set and not empty); otherwise changes nothing. Ok, or OutOfMemory (then the entry
// keeps no extra field).
ZipError build_timestamp_field(ArchiveEntry& entry, const files::FileTimes& times,
                               bool timezone_set);

}  // namespace tavro::archive
