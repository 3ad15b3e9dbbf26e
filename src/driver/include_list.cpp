// The long-name companion list: found through the command line as typed, read one
// line per new entry.
#include "driver/include_list.h"

#include <cstring>
#include <new>

#include "driver/errors.h"
#include "driver/run_state.h"
#include "platform/platform.h"

namespace tavro {

IncludeList include_list;

}  // namespace tavro

namespace tavro::driver {
namespace {

// The list name and a line both live in 260-byte buffers: 259 characters and the end.
constexpr std::size_t list_name_max_chars = sizeof(IncludeList::line_buffer) - 1;
constexpr std::size_t line_max_chars = sizeof(IncludeList::line_buffer) - 1;
// A long path starts with its drive prefix ("C:\"), which is not stored.
constexpr std::size_t drive_prefix_chars = 3;

// Reads the next line into line_buffer without its line feed and carriage returns.
// A line longer than the buffer is cut there and the rest of it is skipped, so the
// later lines stay with their files. False when the list has run out.
bool read_list_line(std::FILE* stream, char (&line)[260]) {
    std::size_t length = 0;
    bool got_any = false;
    int c;
    while ((c = std::getc(stream)) != EOF) {
        got_any = true;
        if (c == '\n') break;
        if (c == '\r') continue;
        if (length < line_max_chars) line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return got_any;
}

}  // namespace

void open_include_list() {
    IncludeList& list = include_list;
    if (list.lookup_done) return;

    const std::string& typed = platform::raw_command_line();
    std::size_t at = typed.find(" @");
    if (at == std::string::npos) return;

    // Everything after the "@", trailing words and blanks included, names the list.
    std::string name = typed.substr(at + 2, list_name_max_chars);
    // Too short to carry an ending to replace: treated as no list argument at all.
    if (name.size() < drive_prefix_chars) return;
    name.replace(name.size() - 3, 3, "lfn");

    list.list_name = std::move(name);
    list.list_stream = platform::open_stream(list.list_name.c_str(), "r");
    list.lookup_done = true;
}

void next_long_name(ArchiveEntry& entry) {
    IncludeList& list = include_list;
    if (!list.lookup_done || list.list_stream == nullptr) return;

    // A list that has run out, or a line too short to hold a name after its drive
    // prefix, leaves the entry under the name derived from its short name.
    if (!read_list_line(list.list_stream, list.line_buffer)) return;
    std::size_t length = std::strlen(list.line_buffer);
    if (length <= drive_prefix_chars) return;

    for (char* c = list.line_buffer; *c != '\0'; ++c)
        if (*c == '\\') *c = '/';
    try {
        entry.stored_name = NameText(
            std::string_view(list.line_buffer + drive_prefix_chars, length - drive_prefix_chars));
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was adding files to zip file");
    }
}

void report_include_list() {
    IncludeList& list = include_list;
    if (list.lookup_done && list.list_stream == nullptr) {
        // A notice, not a warning: the exit status stays as it is.
        std::fprintf(message_stream(),
                     "\nTAVRO warning: file %s not found, long filenames disabled.\n",
                     list.list_name.c_str());
    } else if (list.list_stream != nullptr) {
        std::fclose(list.list_stream);
        list.list_stream = nullptr;
    }
}

void reset_include_list() {
    if (include_list.list_stream != nullptr) std::fclose(include_list.list_stream);
    include_list.list_name.clear();
    include_list.list_stream = nullptr;
    include_list.lookup_done = false;
    std::memset(include_list.line_buffer, 0, sizeof include_list.line_buffer);
}

}  // namespace tavro::driver
