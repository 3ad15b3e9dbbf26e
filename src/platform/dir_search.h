#pragma once
// What both platforms' directory searches share: find_first collects the names
// the platform finds, and the search delivers them in sorted order, so that a
// wildcard's files come out the same on every system.
#include <string>

#include "platform/platform.h"

namespace tavro::platform {

// Clears the search and returns the pattern's directory: "src/" of "src/*.*",
// "" of "*.*".
std::string start_search(const char* pattern, DirSearch& search);
// Keeps a name found, unless it is longer than the 255 bytes a name may have.
void keep_found_name(DirSearch& search, std::string name);
// Sorts the names kept and delivers the first; false when there is none.
bool deliver_first(DirSearch& search);

}  // namespace tavro::platform
