// The deflater's side of the entry packer: the input callback that keeps the entry's
// CRC and byte count, and deflate_file, which wires the three stages together for one
// entry at level 6.
#include "compress/bit_writer.h"
#include "compress/crc32.h"
#include "compress/match_engine.h"
#include "compress/packer.h"
#include "compress/trees.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::compress {

InputState input_state;

namespace {

constexpr int deflate_level = 6;
// Small, so that a drained chunk rarely straddles the archive stream's own buffer.
constexpr unsigned out_buffer_bytes = 1024;
static_assert(out_buffer_bytes >= min_out_capacity);
std::uint8_t out_buffer[out_buffer_bytes];

}  // namespace

long read_input(std::uint8_t* buffer, unsigned size) {
    const long n = platform::read_descriptor(input_state.input_handle, buffer, size);
    if (n <= 0) return n;
    input_state.running_crc =
        crc32_update(input_state.running_crc, buffer, static_cast<std::size_t>(n));
    input_state.input_count += static_cast<std::uint64_t>(n);
    return n;
}

std::uint64_t deflate_file(ArchiveEntry& entry, std::FILE* output, std::uint16_t& method) {
    bit_writer_start(output, out_buffer, out_buffer_bytes);
    huffman_start(&entry.internal_attributes, &method);
    deflate_start(deflate_level, entry.flags, read_input);
    return deflate_run();
}

bool output_is_seekable() {
    return files::stream_is_seekable(bit_writer.out_stream);
}

}  // namespace tavro::compress
