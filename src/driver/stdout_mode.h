#pragma once
// The archive written to standard output: messages move to standard error, there is
// no old archive, no temporary file and no replacement. Refused when standard
// output is a terminal.
namespace tavro::driver {

void enter_stdout_mode();

}  // namespace tavro::driver
