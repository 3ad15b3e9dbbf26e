#pragma once
// The archive written to standard output: messages move to standard error, there is
// no old archive, no temporary file and no replacement. Refused when standard
// output is a terminal.
#include <string>

#include "archive/records.h"

namespace tavro::driver {

// The archive's name becomes "-", and records those of no archive.
void enter_stdout_mode(std::string& archive_name, ArchiveState& records);

}  // namespace tavro::driver
