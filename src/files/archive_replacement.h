#pragma once
// Putting the new archive in the old one's place: a rename, or a copy through the
// archive's file when it has other hard links or lies on another device, made from
// the companion name where a killed run's next one finds it.
#include <string>

#include "base/errors.h"

namespace tavro::files {

// Where the complete new archive waits while it is copied into a hard-linked
// archive: the archive's name with ".copying" appended. A kill during the copy
// leaves it there for the next run, which finishes the copy from it.
std::string copy_companion_name(const std::string& archive_name);

// Puts the temporary file in the archive's place: an atomic rename, or, for an
// archive with several hard links or on another device, a copy through the
// existing file, which reserves the space first and overwrites in place (or takes
// the new archive's blocks where the file system can share them), from the new
// archive renamed to copy_companion_name beforehand (where that name is free;
// temp_name may already be it). A copy that fails keeps the old contents, or, when
// the disk fails it midway, leaves the archive damaged. Ok, TempFailure,
// ReadFailure, WriteFailure or CreateFailure; on failure the new archive is kept
// under temp_name, or under a fresh temporary name when temp_name was the
// companion's, or, where it could not be renamed back, under the companion's name;
// *kept_as then holds the name when it is not temp_name. The caller holds interrupts meanwhile.
// data_on_disk: the caller has already synced the temporary file's data, so that nothing but the
// rename stands between its name and the archive's. Whether replace will copy through the archive's
// file rather than rename over it: the archive has other hard links.
bool replaced_through_links(const std::string& archive_name);
ZipError replace(const std::string& archive_name, const std::string& temp_name,
                 bool data_on_disk = false, std::string* kept_as = nullptr);

}  // namespace tavro::files
