#include "compress/bit_writer.h"

#include <bit>

#include "driver/errors.h"

namespace tavro::compress {

static_assert(std::endian::native == std::endian::little,
              "flush_whole_bytes stores the register as little-endian bytes");

BitWriter bit_writer;

void bit_writer_start(std::FILE* stream, std::uint8_t* buffer, unsigned capacity) {
    bit_writer = BitWriter{stream, buffer, capacity, 0, 0, 0};
}

void write_to_stream(const std::uint8_t* bytes, std::size_t length) {
    if (length == 0) return;
    std::fwrite(bytes, 1, length, bit_writer.out_stream);
    if (std::ferror(bit_writer.out_stream)) {
        driver::fatal(ZipError::WriteFailure, "write error on zip file");
    }
}

void drain_out_buffer(const std::uint8_t* bytes, unsigned& count) {
    write_to_stream(bytes, count);
    count = 0;
}

void align_to_byte() {
    BitWriter& w = bit_writer;
    flush_whole_bytes(w);
    if (w.bit_count != 0) {
        // flush_whole_bytes left room for a whole register, so one more byte fits.
        w.out_buffer[w.out_count++] = static_cast<std::uint8_t>(w.bit_buffer);
    }
    drain_out_buffer(w.out_buffer, w.out_count);
    w.bit_buffer = 0;
    w.bit_count = 0;
}

void copy_stored_block(const std::uint8_t* data, std::size_t length, bool with_header) {
    align_to_byte();
    if (with_header) {
        const auto len = static_cast<std::uint16_t>(length);
        const auto nlen = static_cast<std::uint16_t>(~len);
        const std::uint8_t header[4] = {
            static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)};
        write_to_stream(header, sizeof header);
    }
    write_to_stream(data, length);
}

}  // namespace tavro::compress
