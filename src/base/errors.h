#pragma once
// Result codes, warnings, the message stream and the early end of a run: what
// every layer may use.
//
// Every operation returns a ZipError (Ok for success); discovery, the packer and
// the steps below the driver that fill in a RunEnding return a Result, which
// carries besides the codes the two results of their own, no_match and
// ends_the_run. A caller that cannot go on calls fatal(code, detail), which prints
// "\nzip error: %s (%s)\n" (after a "zip I/O error: %s" line for the input/output
// codes), runs the clean-up the driver registered (close and remove the temporary
// file, release the run's lists) and exits with the code. fatal() takes only a
// ZipError, so neither result of its own can reach it or the exit status; both
// types are [[nodiscard]], so no code is dropped unseen. warn() prints
// "\tzip warning: %s%s\n" and makes the run's status 18.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavro {

// Result and exit codes; the values are the exit statuses. Scoped, so that no int
// passes for one, with its members named bare in the whole program (Ok,
// OutOfMemory) as ZipError::Ok, ZipError::OutOfMemory.
enum class [[nodiscard]] ZipError : int{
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
using enum ZipError;

// The exit status a code ends the run with: its value.
constexpr int exit_status(ZipError code) {
    return static_cast<int>(code);
}

// The two results of its own that an operation may return besides a code.
enum class OwnResult : int {
    // Discovery: the name matched nothing; the packer: a file and a directory with
    // the same name. A warning at most; never an exit status.
    NoMatch = -1,
    // The operation met a failure that ends the run and filled in the caller's
    // RunEnding, which the driver hands to fatal().
    EndsTheRun = -2,
};

// A ZipError or one of the results of its own. Compared with either; the code
// comes out only through code(), after the caller has settled the other two.
class [[nodiscard]] Result {
public:
    constexpr Result(ZipError code) : value_(static_cast<int>(code)) {}
    constexpr explicit Result(OwnResult own) : value_(static_cast<int>(own)) {}
    constexpr bool operator==(const Result&) const = default;

    constexpr bool is_code() const { return value_ >= 0; }
    // The code of a result that is one; for no_match or ends_the_run, a fault of
    // the caller, it ends the run as an internal logic error.
    ZipError code() const;

private:
    int value_;
};

inline constexpr Result no_match{OwnResult::NoMatch};
inline constexpr Result ends_the_run{OwnResult::EndsTheRun};

// The message of a code; "" for Ok.
const char* zip_error_message(ZipError code);
// 10, 11, 14, 15 and 18: fatal() reports the system's error text before them.
bool is_io_code(ZipError code);

// Where progress messages go: standard output unless redirected (standard-output
// mode sends them to standard error). nullptr restores standard output.
std::FILE* message_stream();
void set_message_stream(std::FILE* stream);

// Writes a piece of the program's messages on a stream (standard output or
// standard error) through the platform, which shows it on a console as text;
// print_message formats it first, as printf does.
void put_message(std::FILE* stream, std::string_view text);
#if defined(__MINGW32__)
#define TAVRO_PRINTF_FORMAT __attribute__((format(gnu_printf, 2, 3)))
#else
#define TAVRO_PRINTF_FORMAT __attribute__((format(printf, 2, 3)))
#endif
void print_message(std::FILE* stream, const char* format, ...) TAVRO_PRINTF_FORMAT;

// Writes one line, given in pieces, on standard error. A line of a run that is
// ending, or one written while interrupts are held (no signal could end the wait
// then), waits for standard error only as long as the ending's bound allows and
// is given up after it; any other line is written in full, however long standard
// error takes.
void error_line(std::initializer_list<std::string_view> pieces);

// Prints "<label>: <system text>\n" on standard error, the line that comes before
// a warning or an error about a failed call; the text of the last error unless
// one taken earlier is given.
void print_system_error(std::string_view label);
void print_system_error(std::string_view label, std::string_view system_text);

// Prints "\tzip warning: <first><second>\n" on standard error and marks the run.
void warn(std::string_view first, std::string_view second);
bool warnings_issued();
// While one exists, warn() prints nothing and marks nothing: for looking at a file
// that is not the run's archive, whose faults are only an answer to the question.
class QuietWarnings {
public:
    QuietWarnings();
    ~QuietWarnings();
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

private:
    bool was_quiet_;
};

// What fatal() runs before it exits: the driver's release of the run's records;
// and what a later entry into the ending of the run runs before it exits at once:
// async-signal-safe, it removes what the first entry may not have come to yet.
using FatalCleanup = void (*)();
void set_fatal_cleanup(FatalCleanup cleanup, FatalCleanup late_cleanup);

// Counts one more entry into the ending of the run; true for the first one, which
// owns the clean-up and whose status the run ends with. Async-signal-safe: the
// interrupt handler shares the count.
bool first_entry_into_fatal(ZipError status);
// A later entry (a signal while a fatal error is reported, a fatal error in the
// clean-up): runs the late clean-up and exits at once with the first entry's
// status, never with success unless that was success. Async-signal-safe.
[[noreturn]] void end_again();

// Ends the run: see the contract above. detail nullptr prints nothing at all.
// Re-entered while already ending, it ends as end_again() does.
[[noreturn]] void fatal(ZipError code, const char* detail);
inline void fatal(ZipError code, const std::string& detail) {
    fatal(code, detail.c_str());
}
[[noreturn]] void fail_logic(const char* detail);

// A failure that ends the run, met below the driver and carried up to it, which
// hands it to fatal(): the code, the detail, and the system's error text of the
// moment it happened (for the input/output codes).
struct RunEnding {
    ZipError code = Ok;
    std::string detail;
    std::string system_text;
};
// Fills in the ending (the system's text is taken now) and returns ends_the_run,
// what a function below the driver returns once it has filled in its RunEnding.
Result end_run(RunEnding& ending, ZipError code, std::string detail);
// Ends the run with a failure carried up from below, exactly as fatal(code, detail)
// would have ended it where the failure happened.
[[noreturn]] void fatal(const RunEnding& ending);

// Back to the state at process start (for tests): no warning, standard output,
// no clean-up, not ending.
void reset_reporting();

}  // namespace tavro
