#pragma once
// File discovery: turns a command-line argument into registered names. Wildcards in
// any path component are expanded by searching directories (hidden and system
// entries are never found that way); a directory registers its own entry ("dir/")
// and never its contents; "-" registers standard input.
//
// Symbolic links are followed, never stored: a link, named or found by a wildcard,
// registers what it points to under the link's own name (a directory's entry for a
// directory), and a link that points nowhere is not found.
//
// Results: Ok (also when nothing was registered), no_match (the argument names
// nothing on disk), or whatever register_name returns. Running out of memory throws
// std::bad_alloc, which the driver turns into OutOfMemory where it calls in.
#include <string>
#include <string_view>

#include "files/pending.h"
#include "platform/platform.h"

namespace tavro::files {

Result expand_argument(Registry& registry, std::string_view argument);
// path is writable; the part that may hold wildcards starts at wild_start. Every
// byte of path is as it was when this returns.
Result expand_path(Registry& registry, std::string& path, std::size_t wild_start);
// Ok when a first entry was found, no_match when nothing was found or the directory
// cannot be searched.
Result open_dir_search(const std::string& directory, platform::DirSearch& search);
// One existing file or directory, or "-". May turn backslashes into "/" in place.
Result add_name(Registry& registry, std::string& name);

}  // namespace tavro::files
