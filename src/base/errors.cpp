// Result messages, warnings and the early end of a run.
#include "base/errors.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace tavro {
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
static_assert(message_count == exit_status(OpenFailure) + 1, "one message per code up to the last");

std::FILE* redirected_messages = nullptr;
bool warned = false;
bool warnings_quiet = false;
FatalCleanup fatal_cleanup = nullptr;
FatalCleanup late_fatal_cleanup = nullptr;
// Shared with the interrupt handler, which on Windows runs on a thread of its own:
// atomics without a lock, which a signal handler may use as well.
constexpr int no_ending = -1;
std::atomic<int> fatal_depth{0};
std::atomic<int> ending_status{no_ending};  // the first entry's status
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

const char* zip_error_message(ZipError code) {
    const int number = exit_status(code);
    return number >= 0 && number < message_count ? messages[number] : "";
}

ZipError Result::code() const {
    if (!is_code()) fail_logic("a result of its own taken for a code");
    return static_cast<ZipError>(value_);
}

bool is_io_code(ZipError code) {
    return code == TempFailure || code == ReadFailure || code == WriteFailure ||
           code == CreateFailure || code == OpenFailure;
}

std::FILE* message_stream() {
    return redirected_messages != nullptr ? redirected_messages : stdout;
}

void set_message_stream(std::FILE* stream) {
    redirected_messages = stream;
}

void put_message(std::FILE* stream, std::string_view text) {
    platform::write_text(stream, text.data(), text.size());
}

void print_message(std::FILE* stream, const char* format, ...) {
    char line[1024];
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) < sizeof line) {
        put_message(stream, std::string_view(line, static_cast<std::size_t>(length)));
        return;
    }
    // A longer message (a long name) is formatted again in a buffer of its size.
    std::string long_line(static_cast<std::size_t>(length) + 1, '\0');
    va_start(arguments, format);
    std::vsnprintf(long_line.data(), long_line.size(), format, arguments);
    va_end(arguments);
    long_line.pop_back();
    put_message(stream, long_line);
}

void print_system_error(std::string_view label) {
    print_system_error(label, platform::last_error_text());
}

void error_line(std::initializer_list<std::string_view> pieces) {
    if (fatal_depth.load(std::memory_order_acquire) > 0 || platform::interrupts_held()) {
        for (std::string_view piece : pieces)
            platform::write_stderr_bounded(piece.data(), piece.size());
        return;
    }
    // Standard error has no buffer: a line put together first goes out in one write,
    // whole, between the lines of other processes sharing it.
    char line[1024];
    std::size_t length = 0;
    for (std::string_view piece : pieces) {
        if (piece.size() > sizeof line - length) {
            length = sizeof line + 1;
            break;
        }
        std::memcpy(line + length, piece.data(), piece.size());
        length += piece.size();
    }
    if (length <= sizeof line) {
        put_message(stderr, std::string_view(line, length));
        return;
    }
    for (std::string_view piece : pieces) put_message(stderr, piece);
}

void print_system_error(std::string_view label, std::string_view system_text) {
    error_line({label, ": ", system_text, "\n"});
}

QuietWarnings::QuietWarnings() : was_quiet_(warnings_quiet) {
    warnings_quiet = true;
}

QuietWarnings::~QuietWarnings() {
    warnings_quiet = was_quiet_;
}

void warn(std::string_view first, std::string_view second) {
    if (warnings_quiet) return;
    warned = true;
    error_line({"\tzip warning: ", first, second, "\n"});
}

bool warnings_issued() {
    return warned;
}

void set_fatal_cleanup(FatalCleanup cleanup, FatalCleanup late_cleanup) {
    fatal_cleanup = cleanup;
    late_fatal_cleanup = late_cleanup;
}

bool first_entry_into_fatal(ZipError status) {
    // Setting the status is the entry itself, in one step: of two threads (or a
    // signal on top of the thread) exactly one is first, and any later one finds
    // the status to end with.
    int none = no_ending;
    const bool first =
        ending_status.compare_exchange_strong(none, exit_status(status), std::memory_order_acq_rel);
    fatal_depth.fetch_add(1, std::memory_order_acq_rel);
    return first;
}

void end_again() {
    platform::hold_interrupts();  // nothing may come between the late clean-up and the end
    if (late_fatal_cleanup != nullptr) late_fatal_cleanup();
    platform::exit_now(ending_status.load(std::memory_order_acquire));
}

namespace {

// fatal()'s work; system_text nullptr: the text of the last error.
[[noreturn]] void end_with(ZipError code, const char* detail, const char* system_text) {
    if (!first_entry_into_fatal(code)) end_again();

    if (detail != nullptr) {
        if (is_io_code(code)) {
            if (system_text != nullptr) {
                print_system_error("zip I/O error", system_text);
            } else {
                print_system_error("zip I/O error");
            }
        }
        std::fflush(message_stream());
        // The leading newline ends a progress line the packer has not completed.
        error_line({"\nzip error: ", zip_error_message(code), " (", detail, ")\n"});
    }
    if (fatal_cleanup != nullptr) fatal_cleanup();
    std::fflush(stdout);
    std::exit(exit_status(code));
}

}  // namespace

void fatal(ZipError code, const char* detail) {
    end_with(code, detail, nullptr);
}

Result end_run(RunEnding& ending, ZipError code, std::string detail) {
    ending.code = code;
    ending.detail = std::move(detail);
    ending.system_text = is_io_code(code) ? platform::last_error_text() : "";
    return ends_the_run;
}

void fatal(const RunEnding& ending) {
    end_with(ending.code, ending.detail.c_str(), ending.system_text.c_str());
}

void fail_logic(const char* detail) {
    fatal(LogicError, detail);
}

void reset_reporting() {
    redirected_messages = nullptr;
    warned = false;
    warnings_quiet = false;
    fatal_cleanup = nullptr;
    late_fatal_cleanup = nullptr;
    fatal_depth.store(0, std::memory_order_release);
    ending_status.store(no_ending, std::memory_order_release);
}

}  // namespace tavro
