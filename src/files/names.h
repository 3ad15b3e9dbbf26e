#pragma once
// Name mapping. Every file carries three names: disk_name (as named or found on
// disk), stored_name (written into the headers: "/" separators, no drive, no
// network host and share, no leading separators or "./" prefixes; a directory's
// ends in "/") and lookup_name (the stored name mapped back; on this platform equal
// to the stored name).
//
// Both mappings return a new string; running out of memory throws std::bad_alloc,
// which the caller turns into OutOfMemory at its boundary. An empty result is a
// valid result.
#include <string>
#include <string_view>

namespace tavro::files {

// disk name -> stored name. is_directory has no effect (a directory's disk name
// already ends in "/"). *dos_flag, when given, is set to true. Without long-name
// support the letters A-Z are lowered.
std::string to_internal_name(std::string_view disk_name, bool is_directory, bool* dos_flag);
// stored name -> lookup name: an unchanged copy.
std::string to_external_name(std::string_view stored_name);

}  // namespace tavro::files
