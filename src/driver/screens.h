#pragma once
// The banner, the usage line and the version screen, shown only when standard
// output is a terminal. The box is code page 437; on a UTF-8 terminal the same
// characters are written in UTF-8.
namespace tavro::driver {

void show_banner();
void show_usage();
void show_version();
void show_build_line();

}  // namespace tavro::driver
