// The entry packer: one file, directory or standard input becomes one entry. A
// first local header goes out with flags 8 and zero CRC and sizes, then the data;
// the header is then rewritten in place, or, on an output that cannot be
// repositioned, a data descriptor follows the data. A directory has no data: its
// first header is already complete.
#include "archive/packer.h"

#include <memory>
#include <new>
#include <string>

#include "archive/background_sync.h"
#include "archive/packing_steps.h"
#include "archive/timestamp.h"
#include "archive/writer.h"
#include "base/buffers.h"
#include "base/errors.h"
#include "compress/crc32.h"
#include "compress/deflater.h"
#include "compress/parallel_deflater.h"
#include "files/file_services.h"
#include "files/file_times.h"
#include "files/names.h"
#include "files/patterns.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

constexpr std::uint16_t version_made_by_dos_2_3 = 23;  // 2.3, host MS-DOS
constexpr std::uint16_t version_needed_deflate = 20;
constexpr std::uint16_t version_needed_stored = 10;
constexpr std::uint32_t dos_directory_attribute = 0x10;

std::uint16_t version_needed_for(std::uint16_t method) {
    return method == method_deflated ? version_needed_deflate : version_needed_stored;
}

}  // namespace

// The steps the memory packer takes too (packing_steps.h) are outside the unnamed
// namespace.

void close_input(InputState& input) {
    if (input.input_handle >= 0) platform::close_descriptor(input.input_handle);
    input.input_handle = -1;
}

namespace {

// Whether an input of this size, known before packing, may give data of 4 GiB or
// more.
bool may_pass_4_gib(std::int64_t size) {
    return packed_bytes_bound(static_cast<std::uint64_t>(size)) >= escape32;
}

}  // namespace

// An entry without the local ZIP64 field has 32-bit size fields in its local header
// or descriptor: an input that turns out larger (standard input, or a file that
// grew while it was read) is refused, not wrapped: exactly the sizes that would
// need a descriptor with 8-byte sizes, which only follows a local ZIP64 field.
Result check_entry_size(const ArchiveEntry& entry, std::uint64_t input_count,
                        std::uint64_t compressed_size, RunEnding& ending) {
    if (entry.local_zip64 || !descriptor_sizes_wide(false, compressed_size, input_count)) {
        return Ok;
    }
    platform::set_last_error_file_too_big();
    return end_run(ending, WriteFailure,
                   std::string(entry.lookup_name) + ": 4 GiB or more, too large for a zip entry");
}

namespace {

// Copies the input to output unchanged, up to its end or a read error. Ok,
// OutOfMemory or TempFailure.
ZipError copy_stored(InputState& input, std::FILE* output) {
    std::unique_ptr<std::uint8_t[]> buffer;
    try {
        buffer = std::make_unique<std::uint8_t[]>(io_buffer_bytes);
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    }
    for (;;) {
        const long got = read_input(input, buffer.get(), io_buffer_bytes);
        if (got <= 0) return Ok;
        const auto size = static_cast<std::size_t>(got);
        if (std::fwrite(buffer.get(), 1, size, output) != size) return TempFailure;
    }
}

// A read error ends the input as its end does; its number is kept for the warning.
void note_read_error(InputState& input) {
    if (input.read_failed) return;
    input.read_failed = true;
    input.read_error = platform::last_error_number();
}

void tell_progress(const InputState& input) {
    input.progress->input_read(input.progress->context, input.input_count);
}

// The deflater's two ends: the entry's input through read_input, and the archive
// output stream.
long read_entry_input(void* input, std::uint8_t* buffer, unsigned size) {
    return read_input(*static_cast<InputState*>(input), buffer, size);
}
// The parallel deflater's input: it sums the CRC on its own threads, so only the
// count is kept here.
long read_entry_input_counted(void* input, std::uint8_t* buffer, unsigned size) {
    auto& state = *static_cast<InputState*>(input);
    const long n = platform::read_descriptor(state.input_handle, buffer, size);
    if (n < 0) note_read_error(state);
    if (n <= 0) return n;
    state.input_count += static_cast<std::uint64_t>(n);
    if (state.progress != nullptr) tell_progress(state);
    return n;
}
bool write_archive_output(void* stream, const std::uint8_t* bytes, std::size_t length) {
    auto* const output = static_cast<std::FILE*>(stream);
    std::fwrite(bytes, 1, length, output);
    return !std::ferror(output);
}

// The output of an entry large enough to stream through the run's parallel
// deflater: the disk starts writing it as it grows, so that the sync before the
// replacement finds little of it left to write.
struct WritingBack {
    std::FILE* output;
    std::uint64_t started;  // the archive's bytes whose write-back started
    std::uint64_t since = 0;
};
bool write_archive_output_back(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& out = *static_cast<WritingBack*>(context);
    if (!write_archive_output(out.output, bytes, length)) return false;
    out.since += length;
    if (out.since >= early_writeback_step_bytes) {
        out.started = start_writeback(out.output, out.started);
        out.since = 0;
    }
    return true;
}

// Step 1: looks at the disk object and opens its input. Nothing of the entry
// changes here, so that the driver can still copy an old entry unchanged when this
// fails: OpenFailure, or no_match when the object and the stored name disagree
// about being a directory.
// known_regular: the name was a regular file when the names were collected; it is
// then opened first and examined through the open file, one look instead of two.
bool open_known_regular(const NameText& disk_name, InputState& input, Examined& found) {
    platform::FileStatus status;
    std::uint32_t dos_attributes = 0;
    const int descriptor = platform::open_regular_file(disk_name.c_str(), &status, &dos_attributes);
    if (descriptor < 0) return false;
    found.dos_time =
        files::file_time_of(status, dos_attributes, &found.attributes, nullptr, &found.times);
    found.opened_size = status.size;
    input.input_handle = descriptor;
    return true;
}

}  // namespace

Result examine_and_open(const NameText& disk_name, bool stored_as_directory, InputState& input,
                        Examined& found, bool regular_files_only, bool known_regular) {
    found.is_directory = stored_as_directory;
    found.from_stdin = disk_name == "-";
    if (known_regular && !stored_as_directory && !found.from_stdin &&
        open_known_regular(disk_name, input, found)) {
        if (found.dos_time == 0) {
            close_input(input);
            return OpenFailure;
        }
        found.method =
            name_has_suffix(disk_name, stored_suffixes) ? method_stored : method_deflated;
        return Ok;
    }
    // Anything else, and a file that cannot be opened so or is no regular file now,
    // is examined by its name first.
    std::int64_t size = 0;
    found.dos_time = files::file_time(disk_name.c_str(), &found.attributes, &size, &found.times);
    if (found.dos_time == 0) return OpenFailure;
    if (((found.attributes & dos_directory_attribute) != 0) != found.is_directory) return no_match;

    // Archives and other packed data do not shrink further: store them.
    const bool store = name_has_suffix(disk_name, stored_suffixes);
    found.method = store ? method_stored : method_deflated;

    // A worker opens nothing but a regular file: opening and closing a pipe there
    // would be seen by whoever writes into it.
    if (regular_files_only &&
        (found.from_stdin || !platform::mode_is_regular(found.attributes >> 16)))
        return OpenFailure;
    if (found.from_stdin) {
        input.input_handle = platform::stdin_descriptor;
        if (!platform::stdin_is_terminal()) platform::set_binary_mode(platform::stdin_descriptor);
    } else if (found.is_directory) {
        input.input_handle = -1;
        found.method = method_stored;
    } else {
        input.input_handle = platform::open_read_only(disk_name.c_str());
        if (input.input_handle < 0) return OpenFailure;
    }
    return Ok;
}

// Step 2: the entry's fields as its first local header carries them.
void set_first_header_fields(ArchiveEntry& entry, const Examined& found, const PackOptions& options,
                             bool large_input) {
    // An entry packed again loses its old extra fields.
    entry.extra.clear();
    entry.central_extra.clear();
    // Without memory for the field the entry simply goes without it.
    if (!found.from_stdin && options.timestamp_field)
        (void)build_timestamp_field(entry, found.times, options.timezone_set);

    entry.dos_time = found.dos_time;
    entry.version_made_by = version_made_by_dos_2_3;
    entry.version_needed = version_needed_for(found.method);
    entry.crc = 0;
    // A directory's CRC and sizes are zero and known now: its first header is its
    // final one, and no data descriptor follows it, on a pipe as on a file (some
    // readers refuse a descriptor after an entry that is not deflated). The name's
    // encoding flag follows from the name written, so an entry packed again gets
    // it afresh and never loses a mark its old header carried for a UTF-8 name.
    std::uint16_t first_flags = found.is_directory ? 0 : flag_data_descriptor;
    if (files::name_needs_utf8_flag(entry.stored_name)) first_flags |= flag_utf8_name;
    entry.flags = first_flags;
    entry.local_flags = first_flags;
    entry.method = found.method;
    entry.compressed_size = 0;
    entry.uncompressed_size = 0;
    entry.disk_start = 0;
    entry.internal_attributes = 0;
    entry.external_attributes = entry.dos_flag ? (found.attributes & 0xFF) : found.attributes;
    // Sizes that may not fit 32 bits get the ZIP64 field in the local header from
    // the start, so that the rewrite in place (or the descriptor) can hold them.
    entry.local_zip64 = false;
    entry.central_zip64 = 0;
    if (large_input) add_local_zip64_field(entry);
}

// On a pipe or device a stored file's sizes could only follow its data in a data
// descriptor, which readers do not look for behind stored data; the method is
// known before the header, so the run ends there, before any byte of the entry
// (another archive, as often as not) reaches the output and reads as its entries.
Result refuse_stored_on_pipe(const ArchiveEntry& entry, std::FILE* output, RunEnding& ending) {
    if (entry.method != method_stored || (entry.flags & flag_data_descriptor) == 0) return Ok;
    if (!platform::stream_is_pipe_or_device(output)) return Ok;
    return end_run(ending, BadArguments, "zip -0 not supported for I/O on pipes or devices");
}

// Writes the first local header at state.output_offset.
ZipError write_first_header(ArchiveState& state, ArchiveEntry& entry, std::FILE* output) {
    entry.local_offset = state.output_offset;
    if (ZipError r = write_local_header(entry, output); r != Ok) return r;
    state.output_offset += local_header_bytes + entry.name_length() + entry.extra_length();
    return Ok;
}

// The stream's position where the data begins; -1 where a pipe cannot tell, which
// the rewrite finds out for itself.
std::int64_t data_start_of(std::FILE* output) {
    const std::int64_t data_start = platform::stream_position(output);
    if (std::ferror(output)) std::clearerr(output);
    return data_start;
}

namespace {

// Step 3: the data, deflated or copied; a directory has none.
Result write_data(ArchiveEntry& entry, const Examined& found, InputState& input, std::FILE* output,
                  const PackOptions& options, Written& written, RunEnding& ending) {
    written.final_method = found.method;
    if (found.is_directory) return Ok;
    if (found.method == method_deflated) {
        entry.internal_attributes = attributes_undetermined;
        return deflate_file(entry, input, output, written.final_method, written.compressed_size,
                            ending, options.parallel_deflater, options.early_writeback);
    }
    if (ZipError r = copy_stored(input, output); r != Ok) return r;
    written.compressed_size = input.input_count;
    return Ok;
}

}  // namespace

// The CRC and sizes the data came to.
void take_sizes(ArchiveEntry& entry, std::uint32_t crc, std::uint64_t compressed,
                std::uint64_t uncompressed) {
    entry.crc = crc;
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
}

// The fields of a local header that is complete in place: the final method, and
// no data descriptor.
void take_final_method(ArchiveEntry& entry, std::uint16_t final_method) {
    entry.method = final_method;
    if (!entry.local_zip64) entry.version_needed = version_needed_for(final_method);
    entry.flags &= static_cast<std::uint16_t>(~flag_data_descriptor);
    entry.local_flags = entry.flags;
}

// Step 4 for an entry with data: rewrites its local header in place with the final
// CRC, sizes, method and flags, or, on an output that cannot be repositioned,
// appends a data descriptor. Ok, TempFailure or ReadFailure; ends_the_run for
// a method or a size the header cannot be completed with.
Result complete_headers(ArchiveState& state, ArchiveEntry& entry, std::FILE* output,
                        const Written& written, std::int64_t data_start, RunEnding& ending) {
    if (!files::stream_is_seekable(output) ||
        !platform::seek_stream(output, static_cast<std::int64_t>(entry.local_offset), SEEK_SET)) {
        // A pipe or device: the sizes follow the data in a descriptor, and the
        // method in the header already written must be the final one.
        if (entry.method != written.final_method) {
            return end_run(ending, LogicError, "can't rewrite method");
        }
        if (written.final_method == method_stored) {
            return end_run(ending, BadArguments,
                           "zip -0 not supported for I/O on pipes or devices");
        }
        write_data_descriptor(entry, output);
        state.output_offset += data_descriptor_length(entry);
        entry.flags = entry.local_flags;
        return Ok;
    }
    // Compared and shown in 64 bits: Windows' long would drop all but the low 32 of
    // an entry past 2 GiB, and a difference of 4 GiB would pass.
    const auto written_bytes =
        static_cast<long long>(static_cast<std::int64_t>(state.output_offset) - data_start);
    if (written_bytes != static_cast<long long>(written.compressed_size)) {
        print_message(message_stream(), " s=%lld, actual=%lld ",
                      static_cast<long long>(written.compressed_size), written_bytes);
        return end_run(ending, LogicError, "incorrect compressed size");
    }
    take_final_method(entry, written.final_method);
    if (ZipError r = write_local_header(entry, output); r != Ok) return r;
    if (!platform::seek_stream(output, static_cast<std::int64_t>(state.output_offset), SEEK_SET)) {
        return ReadFailure;
    }
    return Ok;
}

// What the deflater tells of a deflated entry: its level flags and whether it
// looked like text.
void take_deflate_guesses(ArchiveEntry& entry, std::uint16_t flag_bits, bool text) {
    entry.flags = static_cast<std::uint16_t>(entry.flags | flag_bits);
    entry.internal_attributes = text ? 1 : 0;
}

// The read error that ended the input, stored or deflated, told after the data as
// it was written: the entry keeps the bytes read before it.
void report_read_error(const ArchiveEntry& entry, const Written& written) {
    if (!written.read_failed) return;
    print_message(stderr, "\nzip warning: %s\n", platform::error_text(written.read_error).c_str());
    warn("could not read input file: ", entry.lookup_name);
}

// What a read error left of the input, for the entry as written.
void take_read_error(Written& written, const InputState& input) {
    written.read_failed = input.read_failed;
    written.read_error = input.read_error;
}

// Completes the progress line the driver began.
void report_packed(std::uint64_t input_count, const Written& written) {
    if (written.final_method == method_deflated) {
        print_message(message_stream(), " (deflated %d%%)\n",
                      static_cast<int>(percent_saved(input_count, written.compressed_size)));
    } else {
        put_message(message_stream(), " (stored 0%)\n");
    }
    std::fflush(message_stream());
}

// One deflater for the run: its work area is obtained at the first deflated entry
// and kept for the others.
compress::Deflater& run_deflater() {
    static compress::Deflater deflater;
    return deflater;
}

long read_input(InputState& input, std::uint8_t* buffer, unsigned size) {
    const long n = platform::read_descriptor(input.input_handle, buffer, size);
    if (n < 0) note_read_error(input);
    if (n <= 0) return n;
    input.running_crc =
        compress::crc32_update(input.running_crc, buffer, static_cast<std::size_t>(n));
    input.input_count += static_cast<std::uint64_t>(n);
    if (input.progress != nullptr) tell_progress(input);
    return n;
}

Result deflate_file(ArchiveEntry& entry, InputState& input, std::FILE* output,
                    std::uint16_t& method, std::uint64_t& compressed_size, RunEnding& ending,
                    compress::ParallelDeflater* parallel, bool early_writeback) {
    using compress::DeflateError;
    compress::DeflateOptions options;
    options.level = deflate_level;
    // The fallback to storing changes the method after the data is written, which
    // only the rewrite of the local header can tell a reader.
    options.store_allowed = files::stream_is_seekable(output);
    const compress::OutputSink sink{write_archive_output, output};
    compress::DeflateResult result;
    if (parallel != nullptr) {
        options.sum_crc = true;
        const std::int64_t position = platform::stream_position(output);
        WritingBack back{output, position > 0 ? static_cast<std::uint64_t>(position) : 0};
        const compress::OutputSink writing_back{write_archive_output_back, &back};
        result = parallel->deflate({read_entry_input_counted, &input},
                                   early_writeback ? writing_back : sink, options);
        input.running_crc = result.crc;  // nothing of the input was read before
    } else {
        result = run_deflater().deflate({read_entry_input, &input}, sink, options);
    }
    switch (result.error) {
        case DeflateError::None:
            break;
        case DeflateError::ReadFailure:
            // The input ended there, as at its end: the entry keeps the bytes read
            // before it, and the packer warns about it once they are written.
            break;
        case DeflateError::WriteFailure:
            return end_run(ending, WriteFailure, "write error on zip file");
        case DeflateError::OutOfMemory:
            return OutOfMemory;
        case DeflateError::BadLevel:
            return end_run(ending, LogicError, "bad pack level");
        case DeflateError::BlockVanished:
            return end_run(ending, LogicError, "block vanished");
    }
    take_deflate_guesses(entry, result.flag_bits, result.text);
    if (result.stored) method = method_stored;
    compressed_size = result.compressed_bytes;
    return Ok;
}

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

Result pack_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* output,
                  const PackOptions& options, RunEnding& ending) {
    InputState input;
    Examined found;
    if (Result r = examine_and_open(entry.disk_name, is_stored_as_directory(entry.stored_name),
                                    input, found);
        r != Ok) {
        return r;
    }
    const bool input_opened = input.input_handle >= 0;
    // A regular file's size is known now; standard input's never is.
    platform::FileStatus input_status;
    const bool sized = input_opened && !found.from_stdin &&
                       platform::status_of_descriptor(input.input_handle, &input_status) &&
                       input_status.is_regular;
    const bool large_input = sized && may_pass_4_gib(input_status.size);

    set_first_header_fields(entry, found, options, large_input);
    if (Result r = refuse_stored_on_pipe(entry, output, ending); r != Ok) {
        close_input(input);
        return r;
    }
    if (ZipError r = write_first_header(state, entry, output); r != Ok) {
        close_input(input);
        return r;
    }
    if (std::ferror(output)) {
        close_input(input);
        return end_run(ending, WriteFailure, "unexpected error on zip file");
    }
    const std::int64_t data_start = data_start_of(output);

    Written written;
    const ProgressWatch* const progress = input_opened ? options.progress : nullptr;
    if (progress != nullptr) {
        progress->data_begins(progress->context, sized ? input_status.size : -1);
        input.progress = progress;
    }
    const Result data_result = write_data(entry, found, input, output, options, written, ending);
    if (progress != nullptr) progress->data_written(progress->context);
    if (data_result != Ok) {
        close_input(input);
        return data_result;
    }
    if (input_opened) {
        take_read_error(written, input);
        report_read_error(entry, written);
        close_input(input);
    }

    if (Result r = check_entry_size(entry, input.input_count, written.compressed_size, ending);
        r != Ok) {
        return r;
    }
    state.output_offset += written.compressed_size;
    take_sizes(entry, input.running_crc, written.compressed_size, input.input_count);

    // A directory's header is complete since it was first written.
    if (!found.is_directory) {
        if (Result r = complete_headers(state, entry, output, written, data_start, ending);
            r != Ok) {
            return r;
        }
    }

    // The local header on disk keeps its extra field; the central copy stays.
    entry.extra.clear();
    report_packed(input.input_count, written);
    return Ok;
}

}  // namespace tavro::archive
