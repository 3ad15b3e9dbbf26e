#pragma once
// Result codes, warnings and the two ways a run ends.
//
// Every operation returns 0 or a ZipError code; discovery and the packer also return
// no_match (-1). A caller that cannot go on calls fatal(code, detail), which prints
// "\nzip error: %s (%s)\n" (after a "zip I/O error: %s" line for the input/output
// codes), removes the temporary file, releases the run's lists and exits with the
// code. warn() prints "\tzip warning: %s%s\n" and makes the run's status 18.
// Only fatal/fail_logic end a run early; nothing below the driver calls exit.
#include <string>
#include <string_view>

namespace tavro {

// Result and exit codes; the values are the exit statuses.
enum ZipError : int {
    Ok = 0,
    UnexpectedEnd = 2,
    BadStructure = 3,
    OutOfMemory = 4,
    LogicError = 5,
    EntryTooBig = 6,
    BadComment = 7,
    TestFailed = 8,
    Interrupted = 9,
    TempFailure = 10,
    ReadFailure = 11,
    NothingToDo = 12,
    MissingArchive = 13,
    WriteFailure = 14,
    CreateFailure = 15,
    BadArguments = 16,
    OpenFailure = 18,
};

// The result of discovery and of the packer for "matched nothing" and "file and
// directory with the same name"; never an exit status.
constexpr int no_match = -1;

}  // namespace tavro

namespace tavro::driver {

// The message of a code (0..18); "" for codes without one.
const char* zip_error_message(int code);
// 10, 11, 14, 15 and 18: fatal() reports the system's error text before them.
bool is_io_code(int code);

// Prints "\tzip warning: <first><second>\n" on standard error; sets warned.
void warn(std::string_view first, std::string_view second);

// Ends the run: see the contract above. detail nullptr prints nothing at all.
// Re-entered while already ending (or entered by a signal while fatal runs), it
// removes the temporary file if the first entry has not come to it yet and exits
// at once with the first entry's status.
[[noreturn]] void fatal(int code, const char* detail);
inline void fatal(int code, const std::string& detail) {
    fatal(code, detail.c_str());
}
[[noreturn]] void fail_logic(const char* detail);

// The normal end of a run that wrote its archive: releases everything and returns
// 18 when any warning was issued, else status.
int finish_run(int status);
// Releases the pending list, the entry list and the pattern list.
void release_lists();

// Handler for SIGINT and SIGTERM: async-signal-safe; removes the temporary file,
// prints the "zip error" line for Interrupted with "aborting", exits with 9. While
// fatal() runs, it ends the run the way a second entry into fatal() does.
void on_interrupt(int signal);

// The temporary file's name goes through these two, so that the interrupt handler
// always finds the name to remove in a fixed buffer.
void set_temp_name(const std::string& name);
// The name that a temporary file created without one will get when it is complete:
// messages use it, but nothing is removed under it.
void name_unnamed_temp(const std::string& name);
void clear_temp_name();

}  // namespace tavro::driver
