#pragma once
// The argument list before the walk: response files ("@file") expanded as the DOS
// runtime would (nesting at most 16 deep), "~" environment entries taking the
// place of the arguments, and the words of ZIPOPT (or else ZIP) inserted after
// argument 0. Also the TZ test that fixes the run settings, and SOURCE_DATE_EPOCH.
//
// The argument list is a vector whose entry 0 is the program's name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::driver {

using Arguments = std::vector<std::string>;

// The runtime's response-file expansion of arguments 1 to the last.
void expand_response_files(Arguments& arguments);
// Splits text into words the way the runtime splits a command line (quotes,
// backslash before a quote).
Arguments split_command_words(std::string_view text);
// timezone_set <- TZ set and not empty; extra_fields_on off without it; tzset,
// with a warning for a TZ that is not understood.
void init_time_zone_settings();
// SOURCE_DATE_EPOCH, set and not empty, becomes the run's time limit (see
// files::set_time_limit); a value that is no whole number of seconds ends the run.
void init_source_date_epoch();
// "-"? digits, within 64 bits: the number; otherwise none.
std::optional<std::int64_t> whole_seconds(std::string_view text);
// Replaces the arguments by the leading "~" environment entries, if any.
void take_tilde_arguments(Arguments& arguments);
// Inserts the words of the first non-blank of the two variables after argument 0.
void insert_environment_options(Arguments& arguments, const char* first_variable,
                                const char* second_variable);
// Number of maximal runs of non-whitespace (tab, LF, VT, FF, CR, space).
std::size_t count_words(std::string_view text);

}  // namespace tavro::driver
