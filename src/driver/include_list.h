#pragma once
// The long-name companion list. The command line as typed holds " @list.SFN"; the
// companion "list.lfn" holds one long path per new file, in order; its first three
// characters (a drive prefix such as "C:\") are dropped and backslashes become "/".
// Each new entry takes the next line as its stored name while its file is still
// read under its short name. A list that starts with a byte-order mark is read by
// it (UTF-16 becomes UTF-8); a line longer than the buffer leaves its entry the
// short name, with a warning.
#include <cstdio>
#include <string>

#include "archive/records.h"
#include "driver/list_encoding.h"

namespace tavro {

struct IncludeList {
    std::string list_name;  // the .lfn file's name, at most 259 characters
    std::FILE* list_stream = nullptr;
    bool lookup_done = false;  // a list argument was found; set once
    char line_buffer[260] = {};
    driver::ListEncoding encoding = driver::ListEncoding::Bytes;
    std::string first_bytes;        // read to look for a mark, not yet taken as a line's
    unsigned long line_number = 0;  // of the line read last
};
extern IncludeList include_list;

}  // namespace tavro

namespace tavro::driver {

// Once per run, after the output is open and before the first entry is written.
void open_include_list();
// For each new entry before its progress line: may replace entry.stored_name.
void next_long_name(ArchiveEntry& entry);
// At the end of a completed run: the notice when the list could not be opened.
void report_include_list();
// Back to the state at process start (for tests).
void reset_include_list();

}  // namespace tavro::driver
