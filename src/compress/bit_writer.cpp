// The bit writer's buffer and its drains into the output sink.
#include "compress/bit_writer.h"

namespace tavro::compress {

void bit_writer_start(BitWriter& w, OutputSink sink, std::uint8_t* buffer, unsigned capacity) {
    w = BitWriter{sink, buffer, capacity, 0, 0, 0, false};
}

void align_to_byte(BitWriter& w) {
    flush_whole_bytes(w);
    if (w.bit_count != 0) {
        // flush_whole_bytes left room for a whole register, so one more byte fits.
        w.out_buffer[w.out_count++] = static_cast<std::uint8_t>(w.bit_buffer);
    }
    write_to_sink(w, w.out_buffer, w.out_count);
    w.out_count = 0;
    w.bit_buffer = 0;
    w.bit_count = 0;
}

void copy_stored_block(BitWriter& w, const std::uint8_t* data, std::size_t length,
                       bool with_header) {
    align_to_byte(w);
    if (with_header) {
        const auto len = static_cast<std::uint16_t>(length);
        const auto nlen = static_cast<std::uint16_t>(~len);
        const std::uint8_t header[4] = {
            static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)};
        write_to_sink(w, header, sizeof header);
    }
    write_to_sink(w, data, length);
}

void put_bit_string(BitWriter& w, const std::uint8_t* bytes, std::uint64_t bit_count) {
    // The pending bits (fewer than 8 after the flush) go in front of the string; the
    // string's whole words, shifted past them, fill the output buffer, which goes to
    // the sink whenever it is full: the sink takes a long string in pieces the size
    // of the buffer (the parallel deflater's is larger than the buffer of the stream
    // it feeds, which saves write calls).
    flush_whole_bytes(w);
    const unsigned shift = w.bit_count;
    std::uint64_t carry = w.bit_buffer;
    std::uint64_t words = bit_count / 64;
    while (words != 0) {
        if (w.out_capacity - w.out_count < 8) {
            write_to_sink(w, w.out_buffer, w.out_count);
            w.out_count = 0;
        }
        const std::size_t room = (w.out_capacity - w.out_count) / 8;
        const std::size_t n = words < room ? static_cast<std::size_t>(words) : room;
        std::uint8_t* out = w.out_buffer + w.out_count;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t v = load_le64(bytes + 8 * i);
            store_le64(out + 8 * i, v << shift | carry);
            carry = shift == 0 ? 0 : v >> (64 - shift);
        }
        w.out_count += static_cast<unsigned>(8 * n);
        bytes += 8 * n;
        words -= n;
    }
    w.bit_buffer = carry;
    bit_count %= 64;
    while (bit_count != 0) {
        const unsigned n = bit_count < 8 ? static_cast<unsigned>(bit_count) : 8;
        put_bits(w, *bytes++ & ((1u << n) - 1), n);
        bit_count -= n;
    }
}

}  // namespace tavro::compress
