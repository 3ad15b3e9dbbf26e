// The entry packer: one file, directory or standard input becomes one entry. A
// first local header goes out with flags 8 and zero CRC and sizes, then the data;
// the header is then rewritten in place, or, on an output that cannot be
// repositioned, a data descriptor follows the data. A directory has no data: its
// first header is already complete.
#include "compress/packer.h"

#include <memory>
#include <new>
#include <string>

#include "archive/timestamp.h"
#include "archive/writer.h"
#include "driver/errors.h"
#include "driver/run_state.h"
#include "files/file_services.h"
#include "files/names.h"
#include "files/patterns.h"
#include "platform/platform.h"

namespace tavro::compress {
namespace {

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;
constexpr std::uint16_t version_made_by_dos_2_3 = 23;  // 2.3, host MS-DOS
constexpr std::uint16_t version_needed_deflate = 20;
constexpr std::uint16_t version_needed_stored = 10;
constexpr std::uint32_t dos_directory_attribute = 0x10;
constexpr std::uint16_t attributes_undetermined = 0xFFFF;

// Stored data is copied in chunks of this size: large enough that each chunk is a
// handful of system calls, small enough to be obtained per file.
constexpr unsigned copy_buffer_bytes = 16384;

std::uint16_t version_needed_for(std::uint16_t method) {
    return method == method_deflated ? version_needed_deflate : version_needed_stored;
}

void close_input() {
    if (input_state.input_handle >= 0) platform::close_descriptor(input_state.input_handle);
    input_state.input_handle = -1;
}

// Whether an input of this size, known before packing, may give data of 4 GiB or
// more. Deflate adds at most 5 bytes to every block it has to store, and a block
// holds at least 4096 input bytes; the margin is wider than that.
bool may_pass_4_gib(std::int64_t size) {
    const auto bytes = static_cast<std::uint64_t>(size);
    return bytes + bytes / 512 + 1024 >= escape32;
}

// An entry without the local ZIP64 field has 32-bit size fields in its local header
// or descriptor: an input that turns out larger (standard input, or a file that
// grew while it was read) is refused, not wrapped.
void check_entry_size(const ArchiveEntry& entry, std::uint64_t compressed_size) {
    constexpr std::uint64_t classic_limit = escape32;
    if (entry.local_zip64 ||
        (input_state.input_count <= classic_limit && compressed_size <= classic_limit)) {
        return;
    }
    platform::set_last_error_file_too_big();
    driver::fatal(WriteFailure, entry.lookup_name + ": 4 GiB or more, too large for a zip entry");
}

// Copies the input to output unchanged. 0, OutOfMemory or TempFailure; when the
// input ended in a read error, *read_error receives the system's text for it.
int copy_stored(std::FILE* output, std::string* read_error) {
    std::unique_ptr<std::uint8_t[]> buffer;
    try {
        buffer = std::make_unique<std::uint8_t[]>(copy_buffer_bytes);
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    }
    for (;;) {
        const long got = read_input(buffer.get(), copy_buffer_bytes);
        if (got < 0) *read_error = platform::last_error_text();
        if (got <= 0) return Ok;
        const auto size = static_cast<std::size_t>(got);
        if (std::fwrite(buffer.get(), 1, size, output) != size) return TempFailure;
    }
}

// Completes an entry whose data has been written: rewrites its local header in
// place with the final CRC, sizes, method and flags, or, on an output that cannot be
// repositioned, appends a data descriptor. 0, TempFailure or ReadFailure.
int complete_headers(ArchiveEntry& entry, std::FILE* output, std::uint16_t final_method,
                     std::uint64_t compressed_size, std::int64_t data_start) {
    if (!files::stream_is_seekable(output) ||
        !platform::seek_stream(output, static_cast<std::int64_t>(entry.local_offset), SEEK_SET)) {
        // A pipe or device: the sizes follow the data in a descriptor, and the
        // method in the header already written must be the final one.
        if (entry.method != final_method) driver::fail_logic("can't rewrite method");
        if (final_method == method_stored) {
            driver::fatal(BadArguments, "zip -0 not supported for I/O on pipes or devices");
        }
        archive::write_data_descriptor(entry, output);
        archive_state.output_offset += archive::data_descriptor_length(entry);
        entry.flags = entry.local_flags;
        return Ok;
    }
    const auto written =
        static_cast<long>(static_cast<std::int64_t>(archive_state.output_offset) - data_start);
    if (written != static_cast<long>(compressed_size)) {
        std::fprintf(message_stream(), " s=%ld, actual=%ld ", static_cast<long>(compressed_size),
                     written);
        driver::fail_logic("incorrect compressed size");
    }
    entry.method = final_method;
    if (!entry.local_zip64) entry.version_needed = version_needed_for(final_method);
    entry.flags &= static_cast<std::uint16_t>(~flag_data_descriptor);
    entry.local_flags = entry.flags;
    if (int r = archive::write_local_header(entry, output); r != Ok) return r;
    if (!platform::seek_stream(output, static_cast<std::int64_t>(archive_state.output_offset),
                               SEEK_SET)) {
        return ReadFailure;
    }
    return Ok;
}

}  // namespace

bool name_has_suffix(std::string_view name, std::string_view list) {
    // Elements are tried from the end of the list backwards.
    std::size_t end = list.size();
    for (;;) {
        std::size_t start = end;
        while (start > 0 && list[start - 1] != ':' && list[start - 1] != ';') --start;
        const std::string_view element = list.substr(start, end - start);
        // An empty element (a doubled or trailing separator) names no suffix.
        if (!element.empty() && element.size() <= name.size()) {
            const std::string_view tail = name.substr(name.size() - element.size());
            bool equal = true;
            for (std::size_t i = 0; i < element.size() && equal; ++i) {
                equal = files::fold_case(static_cast<std::uint8_t>(tail[i])) ==
                        files::fold_case(static_cast<std::uint8_t>(element[i]));
            }
            if (equal) return true;
        }
        if (start == 0) return false;
        end = start - 1;
    }
}

unsigned percent_saved(std::uint64_t in, std::uint64_t out) {
    std::uint64_t total = in;
    std::uint64_t packed = out;
    // (v + 128) / 256, without the sum that could wrap near 2^64.
    const auto scale = [](std::uint64_t v) { return v / 256 + (v % 256 + 128) / 256; };
    // Scaled down first so that the saving times 200 fits in 32 bits; sizes past
    // 4 GiB are scaled further until it does.
    if (total > 0xFFFFFF) {
        total = scale(total);
        packed = scale(packed);
    }
    while (total > 0xFFFFFFFF) {
        total = scale(total);
        packed = scale(packed);
    }
    if (total <= packed) return 0;
    return static_cast<unsigned>(((total - packed) * 200 / total + 1) / 2);
}

int pack_entry(ArchiveEntry& entry, std::FILE* output) {
    const bool is_directory = !entry.stored_name.empty() && entry.stored_name.back() == '/';

    std::uint32_t attributes = 0;
    std::int64_t size = 0;
    files::FileTimes times;
    const std::uint32_t dos_time =
        files::file_time(entry.disk_name.c_str(), &attributes, &size, &times);
    if (dos_time == 0) return OpenFailure;
    if (((attributes & dos_directory_attribute) != 0) != is_directory) return no_match;

    // Archives and other packed data do not shrink further: store them.
    const bool store = name_has_suffix(entry.disk_name, stored_suffixes);
    std::uint16_t method = store ? method_stored : method_deflated;

    // Nothing of the entry changes before the input is open, so that the driver can
    // still copy an old entry unchanged when this fails.
    const bool from_stdin = entry.disk_name == "-";
    if (from_stdin) {
        input_state.input_handle = platform::stdin_descriptor;
        if (!platform::stdin_is_terminal()) platform::set_binary_mode(platform::stdin_descriptor);
    } else if (is_directory) {
        input_state.input_handle = -1;
        method = method_stored;
    } else {
        input_state.input_handle = platform::open_read_only(entry.disk_name.c_str());
        if (input_state.input_handle < 0) return OpenFailure;
    }
    const bool input_opened = input_state.input_handle >= 0;
    // A regular file's size is known now; standard input's never is.
    platform::FileStatus input_status;
    const bool large_input =
        input_opened && !from_stdin &&
        platform::status_of_descriptor(input_state.input_handle, &input_status) &&
        input_status.is_regular && may_pass_4_gib(input_status.size);

    // An entry packed again loses its old extra fields.
    entry.extra.clear();
    entry.central_extra.clear();
    // Without memory for the field the entry simply goes without it.
    if (!from_stdin && run_settings.extra_fields_on)
        (void)archive::build_timestamp_field(entry, times, run_settings.timezone_set);

    entry.dos_time = dos_time;
    entry.version_made_by = version_made_by_dos_2_3;
    entry.version_needed = version_needed_for(method);
    entry.crc = 0;
    // A directory's CRC and sizes are zero and known now: its first header is its
    // final one, and no data descriptor follows it, on a pipe as on a file (some
    // readers refuse a descriptor after an entry that is not deflated). The name's
    // encoding flag follows from the name written, so an entry packed again gets
    // it afresh and never loses a mark its old header carried for a UTF-8 name.
    std::uint16_t first_flags = is_directory ? 0 : flag_data_descriptor;
    if (files::name_needs_utf8_flag(entry.stored_name)) first_flags |= flag_utf8_name;
    entry.flags = first_flags;
    entry.local_flags = first_flags;
    entry.method = method;
    entry.compressed_size = 0;
    entry.uncompressed_size = 0;
    entry.disk_start = 0;
    entry.internal_attributes = 0;
    entry.external_attributes = entry.dos_flag ? (attributes & 0xFF) : attributes;
    // Sizes that may not fit 32 bits get the ZIP64 field in the local header from
    // the start, so that the rewrite in place (or the descriptor) can hold them.
    entry.local_zip64 = false;
    if (large_input) archive::add_local_zip64_field(entry);

    entry.local_offset = archive_state.output_offset;
    if (int r = archive::write_local_header(entry, output); r != Ok) {
        close_input();
        return r;
    }
    archive_state.output_offset += local_header_bytes + entry.name_length() + entry.extra_length();

    if (std::ferror(output)) {
        close_input();
        driver::fatal(WriteFailure, "unexpected error on zip file");
    }
    // On a pipe the position cannot be told; the rewrite below finds that out.
    const std::int64_t data_start = platform::stream_position(output);
    if (std::ferror(output)) std::clearerr(output);
    input_state.running_crc = 0;
    input_state.input_count = 0;

    std::uint64_t compressed_size = 0;
    std::uint16_t final_method = method;
    std::string read_error;
    if (is_directory) {
        compressed_size = 0;
    } else if (method == method_deflated) {
        entry.internal_attributes = attributes_undetermined;
        compressed_size = deflate_file(entry, output, final_method);
    } else {
        if (int r = copy_stored(output, &read_error); r != Ok) {
            close_input();
            return r;
        }
        compressed_size = input_state.input_count;
    }

    if (input_opened) {
        if (!read_error.empty()) {
            std::fprintf(stderr, "\nzip warning: %s\n", read_error.c_str());
            driver::warn("could not read input file: ", entry.lookup_name);
        }
        close_input();
    }

    check_entry_size(entry, compressed_size);
    archive_state.output_offset += compressed_size;
    entry.crc = input_state.running_crc;
    entry.compressed_size = compressed_size;
    entry.uncompressed_size = input_state.input_count;

    // A directory's header is complete since it was first written.
    if (!is_directory) {
        if (int r = complete_headers(entry, output, final_method, compressed_size, data_start);
            r != Ok) {
            return r;
        }
    }

    // The local header on disk keeps its extra field; the central copy stays.
    entry.extra.clear();

    if (final_method == method_deflated) {
        std::fprintf(message_stream(), " (deflated %d%%)\n",
                     static_cast<int>(percent_saved(input_state.input_count, compressed_size)));
    } else {
        std::fprintf(message_stream(), " (stored 0%%)\n");
    }
    std::fflush(message_stream());
    return Ok;
}

}  // namespace tavro::compress
