// The command line, the environment, the console and the interrupts on Windows.
//
// The program splits its command line itself, from the UTF-16 the system keeps,
// with the C runtime's rules; no wildcard is expanded before the program sees
// it. Ctrl-C, Ctrl-Break and the closing of the console reach the program through
// a console control handler, which Windows runs on a thread of its own: the
// interrupts are held by a critical section that the handler enters before it
// ends the run, so that it waits for the main thread's held steps to finish.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_support.h"

// The C runtime expands no wildcards in main's words: the program matches
// patterns itself.
extern "C" {
int _dowildcard = 0;
}

namespace tavro::platform {
namespace {

using windows::narrow;
using windows::wide;

// ---- the command line ----

bool is_blank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// Where the program's own name ends: it is split without escapes, a quote only
// toggling whether blanks end it.
std::size_t program_name_end(std::wstring_view line) {
    std::size_t at = 0;
    bool quoted = false;
    while (at < line.size() && (quoted || !is_blank(line[at]))) {
        if (line[at] == L'"') quoted = !quoted;
        ++at;
    }
    return at;
}

}  // namespace

// The C runtime's rules: blanks separate words except inside quotes; 2n
// backslashes before a quote become n and the quote opens or closes, 2n+1 become
// n and a literal quote; "" inside quotes is a literal quote; other backslashes
// are ordinary characters.
std::vector<std::wstring> windows::split_arguments(std::wstring_view line) {
    std::vector<std::wstring> words;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && is_blank(line[at])) ++at;
        if (at >= line.size()) break;
        std::wstring word;
        bool quoted = false;
        while (at < line.size() && (quoted || !is_blank(line[at]))) {
            std::size_t backslashes = 0;
            while (at < line.size() && line[at] == L'\\') {
                ++backslashes;
                ++at;
            }
            if (at < line.size() && line[at] == L'"') {
                word.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    word += L'"';
                } else if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
                    word += L'"';
                    ++at;
                } else {
                    quoted = !quoted;
                }
                ++at;
                continue;
            }
            word.append(backslashes, L'\\');
            if (at < line.size() && (quoted || !is_blank(line[at]))) word += line[at++];
        }
        words.push_back(std::move(word));
    }
    return words;
}

namespace {

struct NativeArguments {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    std::string tail;  // the command line less the program's name
};
NativeArguments* native_arguments = nullptr;

std::string recorded_command_line;

// Standard output's buffer where the runtime would give it none.
constexpr std::size_t stdout_buffer_bytes = 4096;

// ---- the environment ----

// Values handed out by get_env stay valid for the run: each name keeps its last.
// Any thread may ask.
std::mutex environment_mutex;
std::map<std::string, std::string>* environment_values = nullptr;
std::vector<std::string>* environment_entries = nullptr;
std::vector<char*>* environment_pointers = nullptr;

// ---- interrupts ----

CRITICAL_SECTION interrupt_gate;
bool interrupt_gate_ready = false;
// The holds this thread has open: a release without a hold does nothing, as on
// POSIX.
thread_local int interrupt_holds = 0;
void (*interrupt_handler)(int) = nullptr;

void make_interrupt_gate() {
    if (interrupt_gate_ready) return;
    InitializeCriticalSection(&interrupt_gate);
    interrupt_gate_ready = true;
}

// A run that is ending must not be held up for good by a standard error that
// nobody reads: the writes go to a thread of their own, and the caller waits for
// them at most until ending_patience_ms after the first such write.
struct Report {
    std::string text;
    HANDLE handle;
};

std::atomic<ULONGLONG> ending_deadline_ms{0};
// Once a write has been given up, the later ones are too: their bytes would come
// after a gap.
std::atomic<bool> ending_writes_given_up{false};

bool is_console(HANDLE handle) {
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

// Whether standard output and standard error are consoles, told once at the start.
bool stdout_on_console = false;
bool stderr_on_console = false;
// In text mode the runtime asks a character device that is no console (NUL, a
// serial port) whether it is one before every write, under wine a round trip
// each (16-90 us a line, where a write is 1): such a stream is written in
// binary mode, and the program puts in the carriage returns of the text mode.
bool stdout_line_ends_made = false;
bool stderr_line_ends_made = false;

bool is_character_device(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           GetFileType(handle) == FILE_TYPE_CHAR;
}

// The text as the runtime's text mode writes it: a carriage return before each
// line feed. A line of up to half the chunk goes out in one write.
void write_making_line_ends(std::FILE* stream, const char* text, std::size_t length) {
    char chunk[2048];
    std::size_t used = 0;
    for (std::size_t at = 0; at < length; ++at) {
        if (used + 2 > sizeof chunk) {
            std::fwrite(chunk, 1, used, stream);
            used = 0;
        }
        if (text[at] == '\n') chunk[used++] = '\r';
        chunk[used++] = text[at];
    }
    if (used != 0) std::fwrite(chunk, 1, used, stream);
}

// The whole text, in calls of at most a console's comfortable size, unless the
// console refuses.
void write_console(HANDLE console, const std::wstring& text) {
    constexpr std::size_t chunk_chars = 16 * 1024;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t left = text.size() - at;
        const DWORD chunk = static_cast<DWORD>(left < chunk_chars ? left : chunk_chars);
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data() + at, chunk, &written, nullptr) || written == 0)
            return;
        at += written;
    }
}

// The bytes of a message for a handle: a console's in UTF-16, anything else's as
// they are.
void write_handle(HANDLE handle, const char* text, std::size_t length) {
    if (is_console(handle)) {
        try {
            write_console(handle, windows::console_text(std::string_view(text, length)));
        } catch (const std::bad_alloc&) {
            // Without memory for the conversion a console gets nothing.
        }
        return;
    }
    std::size_t at = 0;
    while (at < length) {
        DWORD written = 0;
        const std::size_t left = length - at;
        const DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
        // A pipe whose reader is gone fails: nothing more is written.
        if (!WriteFile(handle, text + at, chunk, &written, nullptr) || written == 0) break;
        at += written;
    }
}

DWORD WINAPI write_report(void* context) {
    auto* report = static_cast<Report*>(context);
    write_handle(report->handle, report->text.data(), report->text.size());
    return 0;
}

}  // namespace

BOOL WINAPI windows::on_console_event(DWORD event) {
    const int signal_number = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    EnterCriticalSection(&interrupt_gate);
    if (interrupt_handler != nullptr) interrupt_handler(signal_number);
    LeaveCriticalSection(&interrupt_gate);
    return TRUE;
}

void take_native_arguments(int& argc, char**& argv) {
    // The runtime buffers standard error on a file or pipe, where POSIX writes it
    // at once: its lines would come after those that write_stderr_bounded writes
    // to the handle directly.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    stdout_on_console = is_console(GetStdHandle(STD_OUTPUT_HANDLE));
    stderr_on_console = is_console(GetStdHandle(STD_ERROR_HANDLE));
    // The runtime writes a device that is no console (NUL, a serial port) a
    // character at a time, taking it for a terminal: it gets a buffer too, and
    // the program's own flushes end its lines.
    if (!stdout_on_console && is_character_device(GetStdHandle(STD_OUTPUT_HANDLE))) {
        std::setvbuf(stdout, nullptr, _IOFBF, stdout_buffer_bytes);
        _setmode(1, _O_BINARY);
        stdout_line_ends_made = true;
    }
    if (!stderr_on_console && is_character_device(GetStdHandle(STD_ERROR_HANDLE))) {
        _setmode(2, _O_BINARY);
        stderr_line_ends_made = true;
    }
    if (native_arguments == nullptr) {
        auto* native = new NativeArguments;
        const std::wstring_view line = GetCommandLineW();
        const std::size_t name_end = program_name_end(line);
        native->tail = narrow(line.substr(name_end));
        // The program's name as the runtime gives it, its quotes removed.
        std::wstring program;
        for (wchar_t c : line.substr(0, name_end))
            if (c != L'"') program += c;
        native->words.push_back(narrow(program));
        for (const std::wstring& word : windows::split_arguments(line.substr(name_end)))
            native->words.push_back(narrow(word));
        for (std::string& word : native->words) native->pointers.push_back(word.data());
        native->pointers.push_back(nullptr);
        native_arguments = native;
    }
    argc = static_cast<int>(native_arguments->words.size());
    argv = native_arguments->pointers.data();
}

void record_command_line(int argc, char** argv) {
    // The line as typed, where these are its words; words from elsewhere (a test)
    // are joined as on POSIX.
    if (native_arguments != nullptr && argv == native_arguments->pointers.data()) {
        recorded_command_line = native_arguments->tail;
        return;
    }
    recorded_command_line.clear();
    for (int i = 1; i < argc; ++i) {
        recorded_command_line += ' ';
        recorded_command_line += argv[i];
    }
}

const std::string& raw_command_line() {
    return recorded_command_line;
}

const char* get_env(const char* name) {
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (value == nullptr) return nullptr;
    const std::lock_guard<std::mutex> lock(environment_mutex);
    if (environment_values == nullptr) environment_values = new std::map<std::string, std::string>;
    std::string text = narrow(value);
    auto [at, added] = environment_values->try_emplace(name, text);
    if (!added && at->second != text) at->second = std::move(text);
    return at->second.c_str();
}

char** environment() {
    if (environment_pointers == nullptr) {
        auto entries = std::make_unique<std::vector<std::string>>();
        if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
            for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
                // "=C:=C:\DATA" keeps a drive's current directory: no variable.
                if (entry[0] != L'=') entries->push_back(narrow(entry));
            }
            FreeEnvironmentStringsW(block);
        }
        auto pointers = std::make_unique<std::vector<char*>>();
        for (std::string& entry : *entries) pointers->push_back(entry.data());
        pointers->push_back(nullptr);
        environment_entries = entries.release();
        environment_pointers = pointers.release();
    }
    return environment_pointers->data();
}

bool stdout_is_terminal() {
    return is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool stdin_is_terminal() {
    return is_console(GetStdHandle(STD_INPUT_HANDLE));
}

bool stderr_is_terminal() {
    return is_console(GetStdHandle(STD_ERROR_HANDLE));
}

unsigned terminal_columns(bool on_stderr) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(on_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE),
                                    &info)) {
        return 0;
    }
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

bool terminal_erases_lines(bool on_stderr) {
    // A console shows "ESC [ K" as text unless it processes virtual-terminal sequences.
    HANDLE handle = GetStdHandle(on_stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void write_text(std::FILE* stream, const char* text, std::size_t length) {
    const bool console =
        (stream == stdout && stdout_on_console) || (stream == stderr && stderr_on_console);
    if (!console) {
        if ((stream == stdout && stdout_line_ends_made) ||
            (stream == stderr && stderr_line_ends_made)) {
            write_making_line_ends(stream, text, length);
        } else {
            std::fwrite(text, 1, length, stream);
        }
        return;
    }
    // What the stream holds goes first, so that the order stays as written.
    std::fflush(stream);
    write_handle(GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), text,
                 length);
}

void set_binary_mode(int descriptor) {
    _setmode(descriptor, _O_BINARY);
    // Bytes asked for in binary mode are written as they are.
    if (descriptor == 1) stdout_line_ends_made = false;
    if (descriptor == 2) stderr_line_ends_made = false;
}

bool terminal_is_utf8() {
    return GetConsoleOutputCP() == CP_UTF8;
}

void install_interrupt_handlers(void (*handler)(int)) {
    make_interrupt_gate();
    interrupt_handler = handler;
    // A parent that started the program with Ctrl-C ignored does not keep it from
    // ending the run cleanly, as a handler installed on POSIX overrides an
    // inherited SIG_IGN.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(windows::on_console_event, TRUE);
}

namespace {

// Writes for a run that is ending, waiting no longer than the ending's deadline.
void write_bounded(HANDLE handle, const char* text, std::size_t length) {
    if (length == 0 || ending_writes_given_up.load()) return;
    ULONGLONG expected = 0;
    ending_deadline_ms.compare_exchange_strong(expected, GetTickCount64() + ending_patience_ms);
    const ULONGLONG deadline = ending_deadline_ms.load();
    const ULONGLONG now = GetTickCount64();
    const DWORD patience = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    // The report lives on the heap: a writer given up keeps it until the end.
    auto* report = new (std::nothrow) Report;
    if (report == nullptr) return;
    try {
        report->text.assign(text, length);
        report->handle = handle;
    } catch (const std::bad_alloc&) {
        delete report;
        return;
    }
    HANDLE writer = CreateThread(nullptr, 0, write_report, report, 0, nullptr);
    if (writer == nullptr) {
        delete report;
        return;
    }
    if (WaitForSingleObject(writer, patience) == WAIT_OBJECT_0) {
        delete report;
    } else {
        CancelSynchronousIo(writer);
        ending_writes_given_up.store(true);
    }
    CloseHandle(writer);
}

}  // namespace

void write_stderr_bounded(const char* text, std::size_t length) {
    write_bounded(GetStdHandle(STD_ERROR_HANDLE), text, length);
}

void write_stdout_bounded(const char* text, std::size_t length) {
    write_bounded(GetStdHandle(STD_OUTPUT_HANDLE), text, length);
}

void remove_file_raw(const char* name) {
    DeleteFileW(windows::native_name(name).c_str());
}

void exit_now(int status) {
    // Nothing else runs: no C runtime clean-up, no other thread. The streams are
    // flushed by whoever ends the run, as before POSIX's _exit.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

bool interrupts_held() {
    return interrupt_holds > 0;
}

void hold_interrupts() {
    make_interrupt_gate();
    EnterCriticalSection(&interrupt_gate);
    ++interrupt_holds;
}

void release_interrupts() {
    if (interrupt_holds == 0) return;
    --interrupt_holds;
    LeaveCriticalSection(&interrupt_gate);
}

}  // namespace tavro::platform
