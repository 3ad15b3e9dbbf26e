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

// Whether text is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);
// Whether a stored name is to be marked as UTF-8 (the language encoding flag). On
// this platform a name is the locale's bytes: one that is valid UTF-8 and not plain
// ASCII is marked; any other is not, and readers take it as the format's legacy code
// page or as raw bytes, as they always have.
bool name_needs_utf8_flag(std::string_view stored_name);

}  // namespace tavro::files
