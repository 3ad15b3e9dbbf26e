#pragma once
// The run as a whole: start-up, the argument walk, the check and selection of the
// work, the output, the pass over the old entries (re-pack or copy), the pass over
// the new files, the central directory, the replacement and the exit status.
#include <string>
#include <vector>

namespace tavro::driver {

// The whole run on the process's arguments; returns the exit status.
int run(int argc, char** argv);

// Opens and reads every list file named by an argument of the form "-...i@name" or
// "-...x@name" before the walk: a missing file ends the run with OpenFailure.
void prescan_pattern_lists(const std::vector<std::string>& arguments);

}  // namespace tavro::driver
