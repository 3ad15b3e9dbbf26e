// The long-name companion list: found through the command line as typed, read one
// line per new entry.
#include "driver/include_list.h"

#include <cstring>
#include <new>
#include <string>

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

// The next byte of the list, the ones read to look for a mark first; EOF at
// the end.
int next_byte(IncludeList& list) {
    if (list.first_bytes.empty()) return std::getc(list.list_stream);
    const int c = static_cast<unsigned char>(list.first_bytes.front());
    list.first_bytes.erase(0, 1);
    return c;
}

// The next character of the list as a code unit: a byte, or two bytes of UTF-16.
int next_unit(IncludeList& list) {
    const int first = next_byte(list);
    if (first == EOF || list.encoding == ListEncoding::Bytes) return first;
    const int second = next_byte(list);
    if (second == EOF) return EOF;  // half a unit
    return utf16_unit(list.encoding, static_cast<unsigned char>(first),
                      static_cast<unsigned char>(second));
}

enum class ListLine { Read, TooLong, End };

// Reads the next line into line_buffer without its line feed and carriage returns,
// in UTF-8. A line longer than the buffer is not taken: the rest of it is skipped,
// so the later lines stay with their files.
ListLine read_list_line(IncludeList& list) {
    std::string line;
    bool got_any = false;
    Utf16ToUtf8 decoder;
    int c;
    while ((c = next_unit(list)) != EOF) {
        got_any = true;
        if (c == '\n') break;
        if (c == '\r') continue;
        if (line.size() > line_max_chars) continue;
        if (list.encoding == ListEncoding::Bytes) {
            line += static_cast<char>(c);
        } else {
            decoder.take(static_cast<std::uint16_t>(c), line);
        }
    }
    decoder.finish(line);
    if (!got_any) return ListLine::End;
    ++list.line_number;
    if (line.size() > line_max_chars) {
        list.line_buffer[0] = '\0';
        return ListLine::TooLong;
    }
    std::memcpy(list.line_buffer, line.data(), line.size());
    list.line_buffer[line.size()] = '\0';
    return ListLine::Read;
}

// Looks for a byte-order mark at the start of the open list. A list in UTF-16 is
// opened again to be read in binary: text mode would end it at the first 0x1A
// byte and take pairs of bytes apart.
void take_byte_order_mark(IncludeList& list) {
    for (int i = 0; i < 3; ++i) {
        const int c = std::getc(list.list_stream);
        if (c == EOF) break;
        list.first_bytes += static_cast<char>(c);
    }
    const ByteOrderMark mark = byte_order_mark(list.first_bytes);
    list.first_bytes.erase(0, mark.length);
    list.encoding = mark.encoding;
    if (mark.encoding == ListEncoding::Bytes) return;
    std::fclose(list.list_stream);
    list.first_bytes.clear();
    list.list_stream = platform::open_stream(list.list_name.c_str(), "rb");
    if (list.list_stream == nullptr) return;
    for (std::size_t i = 0; i < mark.length; ++i) std::getc(list.list_stream);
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
    if (list.list_stream != nullptr) {
        try {
            take_byte_order_mark(list);
        } catch (const std::bad_alloc&) {
            fatal(OutOfMemory, "was adding files to zip file");
        }
    }
}

void next_long_name(ArchiveEntry& entry) {
    IncludeList& list = include_list;
    if (!list.lookup_done || list.list_stream == nullptr) return;

    // A list that has run out, or a line too short to hold a name after its drive
    // prefix, leaves the entry under the name derived from its short name; so
    // does a line too long for the buffer, which would otherwise give a name cut
    // short without a word.
    ListLine read = ListLine::End;
    try {
        read = read_list_line(list);
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was adding files to zip file");
    }
    if (read == ListLine::End) return;
    if (read == ListLine::TooLong) {
        const std::string where =
            "line " + std::to_string(list.line_number) + " of " + list.list_name;
        warn("long name longer than 256 characters, short name kept: ",
             where + ": " + std::string(entry.stored_name));
        return;
    }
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
        print_message(message_stream(),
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
    include_list.encoding = ListEncoding::Bytes;
    include_list.first_bytes.clear();
    include_list.line_number = 0;
    std::memset(include_list.line_buffer, 0, sizeof include_list.line_buffer);
}

}  // namespace tavro::driver
