#pragma once
// The run as a whole: start-up, the argument walk, the check and selection of the
// work, the output, the pass over the old entries (re-pack or copy), the pass over
// the new files, the central directory, the replacement and the exit status.
namespace tavro::driver {

// The whole run on the process's arguments; returns the exit status.
int run(int argc, char** argv);

}  // namespace tavro::driver
