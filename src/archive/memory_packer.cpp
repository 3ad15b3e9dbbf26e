// Packing into memory: the input is read through a bound one byte past the limit
// and deflated (or copied) into a buffer that cannot grow past the packed size
// bound; the writer then puts out the local header, the buffer and, on a pipe, the
// data descriptor through the steps the streaming packer takes.
#include "archive/memory_packer.h"

#include <algorithm>
#include <new>

#include "archive/packing_steps.h"
#include "base/buffers.h"
#include "compress/deflater.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

// The input of a file packed into memory: no more than one byte past the limit is
// read, which tells a file that grew past it, and the input then ends as at a read
// error, which over_limit tells apart.
struct BoundedInput {
    InputState* input;
    std::uint64_t limit_bytes;
    bool over_limit = false;
};
long read_bounded_input(void* context, std::uint8_t* buffer, unsigned size) {
    auto& bounded = *static_cast<BoundedInput*>(context);
    InputState& input = *bounded.input;
    if (input.input_count > bounded.limit_bytes) return -1;
    const std::uint64_t room = bounded.limit_bytes + 1 - input.input_count;
    const long n =
        read_input(input, buffer, static_cast<unsigned>(std::min<std::uint64_t>(size, room)));
    if (input.input_count <= bounded.limit_bytes) return n;
    bounded.over_limit = true;
    return -1;
}

// The end of a file packed into memory: the bytes grow up to max_bytes and no
// further, which fails the write instead.
struct MemoryOutput {
    std::vector<std::uint8_t>* bytes;
    std::size_t max_bytes;
};
bool write_to_memory(void* context, const std::uint8_t* data, std::size_t length) {
    auto& out = *static_cast<MemoryOutput*>(context);
    std::vector<std::uint8_t>& bytes = *out.bytes;
    if (length > out.max_bytes - bytes.size()) return false;
    try {
        // Grown by hand: the vector's own growth would double past the bound.
        if (length > bytes.capacity() - bytes.size()) {
            bytes.reserve(
                std::min(out.max_bytes, std::max(bytes.size() + length, 2 * bytes.capacity())));
        }
        bytes.insert(bytes.end(), data, data + length);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The size of the regular file the input opened, or -1 for anything else; a file
// examined through the open file told it already.
std::int64_t opened_regular_size(const Examined& found, const InputState& input) {
    if (found.from_stdin || found.is_directory) return -1;
    if (found.opened_size >= 0) return found.opened_size;
    platform::FileStatus status;
    const bool regular =
        platform::status_of_descriptor(input.input_handle, &status) && status.is_regular;
    return regular ? status.size : -1;
}

}  // namespace

PackedData pack_into_memory(const PackJob& job, bool seekable, compress::Deflater& deflater,
                            std::uint64_t limit_bytes) {
    PackedData packed;
    InputState input;
    if (examine_and_open(job.disk_name, job.stored_as_directory, input, packed.found, true,
                         job.regular) != Ok) {
        close_input(input);
        return packed;
    }
    const std::int64_t size = opened_regular_size(packed.found, input);
    const bool small_file = size >= 0 && static_cast<std::uint64_t>(size) <= limit_bytes;
    if (!small_file) {
        if (!packed.found.from_stdin) close_input(input);
        return packed;
    }

    Written& written = packed.written;
    written.final_method = packed.found.method;
    BoundedInput bounded{&input, limit_bytes};
    MemoryOutput out{&packed.bytes, static_cast<std::size_t>(packed_bytes_bound(limit_bytes))};
    try {
        packed.bytes.reserve(static_cast<std::size_t>(size));
        if (packed.found.method == method_deflated) {
            compress::DeflateOptions options;
            options.level = deflate_level;
            options.store_allowed = seekable;
            const compress::DeflateResult result =
                deflater.deflate({read_bounded_input, &bounded}, {write_to_memory, &out}, options);
            // Anything but a read error (which ends the input like its end) is left
            // to the writer, which meets it again in order; so is a file past the
            // limit, which the writer streams.
            if (bounded.over_limit || (result.error != compress::DeflateError::None &&
                                       result.error != compress::DeflateError::ReadFailure)) {
                close_input(input);
                return PackedData{};
            }
            packed.flag_bits = result.flag_bits;
            packed.text = result.text;
            if (result.stored) written.final_method = method_stored;
            written.compressed_size = result.compressed_bytes;
        } else {
            std::uint8_t buffer[io_buffer_bytes];
            for (;;) {
                const long got = read_bounded_input(&bounded, buffer, sizeof buffer);
                if (got <= 0) break;
                if (!write_to_memory(&out, buffer, static_cast<std::size_t>(got))) {
                    close_input(input);
                    return PackedData{};
                }
            }
            if (bounded.over_limit) {
                close_input(input);
                return PackedData{};
            }
            written.compressed_size = input.input_count;
        }
    } catch (const std::bad_alloc&) {
        close_input(input);
        return PackedData{};
    }
    close_input(input);
    take_read_error(written, input);
    packed.crc = input.running_crc;
    packed.input_count = input.input_count;
    packed.packed = true;
    return packed;
}

Result write_packed_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* output,
                          const PackOptions& options, const PackedData& packed, bool seekable,
                          RunEnding& ending) {
    const Examined& found = packed.found;
    const Written& written = packed.written;
    // A worker packs no more than pack_ahead_limit_bytes: never an entry that needs
    // the local ZIP64 field.
    set_first_header_fields(entry, found, options, false);
    const bool deflated = found.method == method_deflated;
    if (seekable) {
        // The header the rewrite would leave: its final values go out at once.
        if (deflated) take_deflate_guesses(entry, packed.flag_bits, packed.text);
        take_sizes(entry, packed.crc, written.compressed_size, packed.input_count);
        take_final_method(entry, written.final_method);
    }
    if (Result r = refuse_stored_on_pipe(entry, output, ending); r != Ok) return r;
    if (ZipError r = write_first_header(state, entry, output); r != Ok) return r;
    if (std::ferror(output)) return end_run(ending, WriteFailure, "unexpected error on zip file");
    const std::int64_t data_start = seekable ? 0 : data_start_of(output);

    if (!packed.bytes.empty() &&
        std::fwrite(packed.bytes.data(), 1, packed.bytes.size(), output) != packed.bytes.size()) {
        if (deflated) return end_run(ending, WriteFailure, "write error on zip file");
        return TempFailure;
    }
    if (!seekable && deflated) take_deflate_guesses(entry, packed.flag_bits, packed.text);
    report_read_error(entry, written);

    if (Result r = check_entry_size(entry, packed.input_count, written.compressed_size, ending);
        r != Ok) {
        return r;
    }
    state.output_offset += written.compressed_size;
    if (!seekable) {
        take_sizes(entry, packed.crc, written.compressed_size, packed.input_count);
        if (Result r = complete_headers(state, entry, output, written, data_start, ending);
            r != Ok) {
            return r;
        }
    }

    entry.extra.clear();
    report_packed(packed.input_count, written);
    return Ok;
}

}  // namespace tavro::archive
