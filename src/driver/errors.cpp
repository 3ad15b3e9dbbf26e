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
// owns the cleanup. Any later entry (a signal during the cleanup, say) ends at once.
bool first_entry_into_fatal() {
    std::sig_atomic_t depth = run_state.fatal_depth;
    run_state.fatal_depth = depth + 1;
    return depth == 0;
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
    if (!first_entry_into_fatal()) platform::exit_now(0);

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
        // "-" is standard output, and a file that never got its name vanishes by itself.
        if (run_state.temp_name != "-" && !run_state.temp_unnamed) {
            files::remove_file(run_state.temp_name.c_str());
        }
        clear_temp_name();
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
    if (!first_entry_into_fatal()) platform::exit_now(0);
    static constexpr char line[] = "\nzip error: Interrupted (aborting)\n";
    platform::write_stderr_raw(line, sizeof line - 1);
    if (signal_temp_name_set) platform::remove_file_raw(signal_temp_name);
    platform::exit_now(Interrupted);
}

}  // namespace tavro::driver
