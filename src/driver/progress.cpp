// Drawing the progress beside the run's lines on a terminal, and erasing it again.
#include "driver/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// Work done within this time shows nothing at all.
constexpr std::uint64_t quiet_ms = 1000;
// Between two drawings: five a second are easy to read and cost nothing.
constexpr std::uint64_t redraw_ms = 200;
// A terminal that does not tell its width is taken to be this wide.
constexpr unsigned assumed_columns = 80;

std::uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

enum class Drawn {
    Nothing,
    AfterLine,  // after the designed text of an entry's line; backspaces go back over it
    OwnLine,    // a line of its own, from the line's start; a carriage return goes back
};

struct Display {
    std::FILE* stream = nullptr;  // none: nothing is drawn
    bool on_stderr = false;
    unsigned fixed_columns = 0;  // a width given by a test; 0: asked of the terminal
    MillisecondClock clock = steady_ms;

    Drawn drawn = Drawn::Nothing;
    std::size_t drawn_length = 0;

    std::uint64_t started_ms = 0;  // when the work watched began
    std::uint64_t next_draw_ms = 0;

    // The entry being streamed: its line's designed text and its input's size.
    std::string line;
    bool line_ascii = true;    // every byte of the line is printable ASCII
    bool line_unknown = true;  // the line holds a control character: its end is not known
    std::int64_t input_size = -1;

    // The stretch of old entries being copied.
    bool copying = false;
    std::size_t stretch_entries = 0;
    std::size_t copied_entries = 0;
    std::uint64_t stretch_bytes = 0;
    std::uint64_t copied_bytes = 0;
};
Display display;

// What erases the drawing for the interrupt handler, which may touch neither the
// heap nor the stream: from the row's start, the part of the designed line on the
// row again, then "erase to the end of the line". The handler may come at any
// moment of a drawing, before, during or after its write, and leaves the same screen
// in every case. Kept from just before the first drawing to just after the erasure;
// it is made in the buffer the handler is not told of, which is then told.
constexpr std::size_t raw_erasure_bytes = 1024;
struct RawErasure {
    char bytes[raw_erasure_bytes];
    std::size_t length;
};
RawErasure raw_erasures[2];
volatile std::sig_atomic_t raw_erasure_in_use = -1;  // -1: none
volatile std::sig_atomic_t raw_on_stderr = 0;

// False when the row's text does not fit a buffer: nothing is drawn then.
bool keep_raw_erasure(std::string_view row_text) {
    RawErasure& next = raw_erasures[raw_erasure_in_use == 0 ? 1 : 0];
    next.length = 1 + row_text.size() + 3;
    if (next.length > raw_erasure_bytes) return false;
    next.bytes[0] = '\r';
    if (!row_text.empty()) std::memcpy(next.bytes + 1, row_text.data(), row_text.size());
    std::memcpy(next.bytes + 1 + row_text.size(), "\x1b[K", 3);
    std::atomic_signal_fence(std::memory_order_release);
    raw_erasure_in_use = &next == &raw_erasures[0] ? 0 : 1;
    return true;
}

unsigned columns_now() {
    if (display.fixed_columns != 0) return display.fixed_columns;
    const unsigned columns = platform::terminal_columns(display.on_stderr);
    return columns != 0 ? columns : assumed_columns;
}

// A write error on the terminal is met as on every other write of the run's lines:
// the run goes on.
void write_out(const std::string& text) {
    put_message(display.stream, text);
    std::fflush(display.stream);
}

// What moves the cursor back to where the designed text ended.
void append_way_back(std::string& out) {
    if (display.drawn == Drawn::AfterLine) {
        out.append(display.drawn_length, '\b');
    } else if (display.drawn == Drawn::OwnLine) {
        out.push_back('\r');
    }
}

void draw(Drawn kind, const std::string& text) {
    std::string out;
    append_way_back(out);
    out += text;
    out += "\x1b[K";
    write_out(out);
    display.drawn = kind;
    display.drawn_length = text.size();
}

void append_amount(std::string& text, std::uint64_t bytes) {
    char buffer[32];
    if (bytes < 1000000) {
        std::snprintf(buffer, sizeof buffer, "%llu kB",
                      static_cast<unsigned long long>(bytes / 1000));
    } else if (bytes < 1000000000) {
        std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(bytes) / 1e9);
    }
    text += buffer;
}

// The column where the entry's designed text ends, or -1 when it cannot be told. A
// byte outside ASCII takes at most one column (a character of several bytes takes
// one or two), so such a line is only known to end within its first row.
long line_end_column(unsigned columns) {
    const std::size_t bytes = display.line.size();
    if (display.line_unknown) return -1;
    if (display.line_ascii) return static_cast<long>(bytes % columns);
    return bytes < columns ? static_cast<long>(bytes) : -1;
}

void draw_entry(std::uint64_t bytes_read, std::uint64_t now) {
    const std::uint64_t elapsed = std::max<std::uint64_t>(now - display.started_ms, 1);
    std::string text = "  ";
    if (display.input_size >= 0) {
        // A file that grew while it is read shows 100% until it is done.
        const auto size = static_cast<double>(display.input_size);
        const double read = static_cast<double>(bytes_read);
        const auto percent = read >= size ? 100U : static_cast<unsigned>(read * 100 / size);
        text += std::to_string(percent) + "%";
    } else {
        append_amount(text, bytes_read);
    }
    text += "  ";
    append_amount(text, bytes_read * 1000 / elapsed);
    text += "/s";
    // The text must end on the row where it starts: backspaces do not go up a row.
    const unsigned columns = columns_now();
    const long column = line_end_column(columns);
    if (column < 0 || static_cast<std::size_t>(column) + text.size() >= columns ||
        !keep_raw_erasure(std::string_view(display.line)
                              .substr(display.line.size() - static_cast<std::size_t>(column)))) {
        erase_progress();
        return;
    }
    draw(Drawn::AfterLine, text);
}

void draw_copying() {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "copying %zu %s (%llu of %llu MB)",
                  display.stretch_entries, display.stretch_entries == 1 ? "entry" : "entries",
                  static_cast<unsigned long long>(
                      std::min(display.copied_bytes, display.stretch_bytes) / 1000000),
                  static_cast<unsigned long long>((display.stretch_bytes + 999999) / 1000000));
    const std::string text = buffer;
    if (text.size() >= columns_now() || !keep_raw_erasure({})) {
        erase_progress();
        return;
    }
    draw(Drawn::OwnLine, text);
}

// Whether it is time to draw again; the first drawing waits out the quiet second.
bool time_to_draw(std::uint64_t now) {
    if (now < display.next_draw_ms) return false;
    display.next_draw_ms = now + redraw_ms;
    return true;
}

void start_watching() {
    display.started_ms = display.clock();
    display.next_draw_ms = display.started_ms + quiet_ms;
}

// ---- the packer's side ----

void entry_data_begins(void*, std::int64_t input_size) {
    display.input_size = input_size;
    start_watching();
}

// A read is a system call, which costs far more than reading the clock.
void entry_input_read(void*, std::uint64_t bytes_read) {
    const std::uint64_t now = display.clock();
    if (time_to_draw(now)) draw_entry(bytes_read, now);
}

void entry_data_written(void*) {
    erase_progress();
}

const archive::ProgressWatch entry_watch{entry_data_begins, entry_input_read, entry_data_written,
                                         nullptr};

}  // namespace

void settle_progress_display() {
    const bool on_stderr = message_stream() == stderr;
    const bool terminal =
        on_stderr ? platform::stderr_is_terminal() : platform::stdout_is_terminal();
    // A terminal that says it is "dumb" may not understand even a backspace.
    const char* term = platform::get_env("TERM");
    const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
    display = Display{};
    display.stream = terminal && !dumb && platform::terminal_erases_lines(on_stderr)
                         ? message_stream()
                         : nullptr;
    display.on_stderr = on_stderr;
    raw_erasure_in_use = -1;
    raw_on_stderr = on_stderr ? 1 : 0;
}

void draw_progress_on(std::FILE* stream, unsigned columns, MillisecondClock clock) {
    display = Display{};
    display.stream = stream;
    display.fixed_columns = columns;
    display.clock = clock;
    raw_erasure_in_use = -1;
}

const archive::ProgressWatch* watch_entry(std::string_view line_start, std::string_view name) {
    if (display.stream == nullptr) return nullptr;
    display.line.assign(line_start);
    display.line.append(name);
    display.line_ascii = true;
    display.line_unknown = false;
    for (std::string_view part : {line_start, name}) {
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) display.line_unknown = true;
            if (byte >= 0x80) display.line_ascii = false;
        }
    }
    return &entry_watch;
}

void old_entry_next(const ArchiveState& state, std::size_t index) {
    if (display.stream == nullptr) return;
    if (state.entries[index]->mark == 1) {
        display.copying = false;
        erase_progress();
        return;
    }
    if (display.copying) return;
    display.copying = true;
    display.stretch_entries = 0;
    display.stretch_bytes = 0;
    for (std::size_t i = index; i < state.entries.size() && state.entries[i]->mark != 1; ++i) {
        ++display.stretch_entries;
        display.stretch_bytes += state.entries[i]->compressed_size;
    }
    display.copied_entries = 0;
    display.copied_bytes = 0;
    start_watching();
}

void old_entry_copied(const ArchiveEntry&) {
    if (display.stream == nullptr || !display.copying) return;
    ++display.copied_entries;
}

void old_bytes_copied(std::uint64_t bytes) {
    if (display.stream == nullptr || !display.copying) return;
    display.copied_bytes += bytes;
    // Once the stretch is copied the next line comes at once.
    if (display.copied_bytes >= display.stretch_bytes) return;
    if (time_to_draw(display.clock())) draw_copying();
}

void erase_progress() {
    if (display.drawn == Drawn::Nothing) return;
    std::string out;
    append_way_back(out);
    out += "\x1b[K";
    write_out(out);
    display.drawn = Drawn::Nothing;
    display.drawn_length = 0;
    raw_erasure_in_use = -1;
}

void erase_progress_raw() {
    const std::sig_atomic_t in_use = raw_erasure_in_use;
    if (in_use < 0) return;
    raw_erasure_in_use = -1;
    std::atomic_signal_fence(std::memory_order_acquire);
    const RawErasure& erasure = raw_erasures[in_use];
    if (raw_on_stderr) {
        platform::write_stderr_bounded(erasure.bytes, erasure.length);
    } else {
        platform::write_stdout_bounded(erasure.bytes, erasure.length);
    }
}

}  // namespace tavro::driver
