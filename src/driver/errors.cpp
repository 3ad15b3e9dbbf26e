// Warnings, fatal errors and the end of a run.
#include "driver/errors.h"

#include <cstdio>
#include <cstring>

#include "driver/run_state.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// Messages of codes 1 to 18; entry 0 is the success code, which has none.
constexpr const char* messages[] = {
    "",
    "",
    "Unexpected end of zip file",
    "Zip file structure invalid",
    "Out of memory",
    "Internal logic error",
    "Entry too big to split",
    "Invalid comment format",
    "Zip file invalid or could not spawn unzip",
    "Interrupted",
    "Temporary file failure",
    "Input file read failure",
    "Nothing to do!",
    "Missing or empty zip file",
    "Output file write failure",
    "Could not create output file",
    "Invalid command arguments",
    "",
    "File not found or no read permission",
};
constexpr int message_count = sizeof messages / sizeof messages[0];

// The interrupt handler may not touch the heap, so the temporary file's name is
// also kept here, ready for unlink(2). A name that does not fit is not kept.
constexpr std::size_t signal_name_bytes = 4096;
char signal_temp_name[signal_name_bytes];
volatile std::sig_atomic_t signal_temp_name_set = 0;

// Counts one more entry into the ending of the run; true for the first one, which
// owns the cleanup and whose status the run ends with. The status is in place
// before the count shows the entry, so that a signal at any moment finds either no
// entry yet (and becomes the first itself) or the status to end with.
bool first_entry_into_fatal(int status) {
    const std::sig_atomic_t depth = run_state.fatal_depth;
    if (depth == 0) run_state.ending_status = status;
    run_state.fatal_depth = depth + 1;
    return depth == 0;
}

// Removes the temporary file if nobody has yet; async-signal-safe.
void remove_temp_file_raw() {
    if (!signal_temp_name_set) return;
    signal_temp_name_set = 0;
    platform::remove_file_raw(signal_temp_name);
}

// A later entry into the ending of the run (a signal while a fatal error is being
// reported, a fatal error raised by the cleanup): the first entry may be stuck
// before it came to the temporary file, so that is removed here if it still has to
// be, and the run ends at once with the first entry's status, never with success.
// Async-signal-safe.
[[noreturn]] void end_again() {
    platform::hold_interrupts();  // a signal now would find the name half given up
    remove_temp_file_raw();
    platform::exit_now(run_state.ending_status);
}

}  // namespace

const char* zip_error_message(int code) {
    return code >= 0 && code < message_count ? messages[code] : "";
}

bool is_io_code(int code) {
    return code == TempFailure || code == ReadFailure || code == WriteFailure ||
           code == CreateFailure || code == OpenFailure;
}

void name_unnamed_temp(const std::string& name) {
    signal_temp_name_set = 0;
    run_state.temp_name = name;
    run_state.temp_unnamed = true;
}

void set_temp_name(const std::string& name) {
    signal_temp_name_set = 0;
    run_state.temp_name = name;
    run_state.temp_unnamed = false;
    // "-" is standard output: nothing to remove.
    if (name != "-" && name.size() < signal_name_bytes) {
        std::memcpy(signal_temp_name, name.c_str(), name.size() + 1);
        signal_temp_name_set = 1;
    }
}

void clear_temp_name() {
    signal_temp_name_set = 0;
    run_state.temp_name.clear();
    run_state.temp_unnamed = false;
}

void warn(std::string_view first, std::string_view second) {
    run_state.warned = true;
    std::fprintf(stderr, "\tzip warning: %.*s%.*s\n", static_cast<int>(first.size()), first.data(),
                 static_cast<int>(second.size()), second.data());
}

void release_lists() {
    pending_list.files.clear();
    archive_state.index.clear();
    archive_state.entries.clear();
    pattern_list.clear();
}

void fatal(int code, const char* detail) {
    if (!first_entry_into_fatal(code)) end_again();

    if (detail != nullptr) {
        if (is_io_code(code))
            std::fprintf(stderr, "zip I/O error: %s\n", platform::last_error_text());
        std::fflush(message_stream());
        // The leading newline ends a progress line the packer has not completed.
        std::fprintf(stderr, "\nzip error: %s (%s)\n", zip_error_message(code), detail);
    }

    if (!run_state.temp_name.empty()) {
        if (run_state.output != nullptr) {
            std::FILE* output = run_state.output;
            run_state.output = nullptr;
            std::fclose(output);
        }
        // A signal now would find the file removed but its name still kept, and
        // remove it a second time, or whatever has taken the name since.
        platform::hold_interrupts();
        // "-" is standard output, and a file that never got its name vanishes by itself.
        if (run_state.temp_name != "-" && !run_state.temp_unnamed) {
            files::remove_file(run_state.temp_name.c_str());
        }
        clear_temp_name();
        platform::release_interrupts();
    }

    run_state.temp_dir.reset();
    run_state.archive_name.clear();
    archive_state.comment.clear();
    release_lists();
    std::fflush(stdout);
    std::exit(code);
}

void fail_logic(const char* detail) {
    fatal(LogicError, detail);
}

int finish_run(int status) {
    run_state.temp_dir.reset();
    run_state.archive_name.clear();
    archive_state.comment.clear();
    release_lists();
    return run_state.warned ? OpenFailure : status;
}

void on_interrupt(int) {
    // Runs on top of whatever the program was doing: only async-signal-safe calls.
    if (!first_entry_into_fatal(Interrupted)) end_again();
    // The file goes first: the report can block on a full pipe for a long time.
    remove_temp_file_raw();
    static constexpr char line[] = "\nzip error: Interrupted (aborting)\n";
    platform::write_stderr_raw(line, sizeof line - 1);
    platform::exit_now(Interrupted);
}

}  // namespace tavro::driver
