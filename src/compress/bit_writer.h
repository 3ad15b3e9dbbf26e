#pragma once
// The bit writer: packs the deflate stream's bit fields least significant bit first,
// collects the bytes in a small caller-supplied buffer and drains it to the archive
// output stream. Raw stored data bypasses the buffer and goes to the stream straight
// from the caller's memory.
//
// Contract:
//  - bit_writer_start points the writer at a stream and a buffer of at least
//    min_out_capacity bytes and forgets any pending bits.
//  - put_bits appends the low `length` bits (1..16) of `value`; `value` has no bits
//    at or above `length`. The bytes reach the stream in order, at the latest when
//    align_to_byte runs; what the stream finally holds does not depend on when the
//    buffer was drained.
//  - align_to_byte completes the last partial byte with zero bits and drains
//    everything to the stream; after it the stream's position is the end of the data.
//  - A stream error after any write ends the run with WriteFailure,
//    "write error on zip file". Nothing is retried.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavro::compress {

// Pending bits are held in a 64-bit register and flushed as whole bytes with one
// 8-byte store, so the buffer needs room for that store.
inline constexpr unsigned min_out_capacity = 16;
// Pending bits are flushed once this many are held; the next put_bits (at most 16
// bits) then still fits the 64-bit register.
inline constexpr unsigned bit_flush_threshold = 48;

struct BitWriter {
    std::FILE* out_stream = nullptr;
    std::uint8_t* out_buffer = nullptr;
    unsigned out_capacity = 0;
    unsigned out_count = 0;        // bytes held in out_buffer
    std::uint64_t bit_buffer = 0;  // pending bits; bit 0 is the next bit of the stream
    unsigned bit_count = 0;        // pending bits, below bit_flush_threshold between calls
};
extern BitWriter bit_writer;

void bit_writer_start(std::FILE* stream, std::uint8_t* buffer, unsigned capacity);
// Writes count bytes to the stream with one write (none when count is 0) and sets
// count to 0; a stream error ends the run.
void drain_out_buffer(const std::uint8_t* bytes, unsigned& count);
// Writes length bytes straight to the stream; a stream error ends the run.
void write_to_stream(const std::uint8_t* bytes, std::size_t length);
void align_to_byte();
// Aligns to a byte, then writes LEN and NLEN when with_header is set, then the bytes.
// length is at most 65535 when with_header is set.
void copy_stored_block(const std::uint8_t* data, std::size_t length, bool with_header);

// The low `length` bits (1..15) of code in reverse order.
constexpr unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned result = 0;
    for (unsigned i = 0; i < length; ++i) {
        result = (result << 1) | (code & 1);
        code >>= 1;
    }
    return result;
}

// Moves the whole bytes of the register into the buffer. Hot loops run this on a
// local copy of the writer so that its fields stay in registers.
inline void flush_whole_bytes(BitWriter& w) {
    if (w.out_count + 8 > w.out_capacity) {
        write_to_stream(w.out_buffer, w.out_count);
        w.out_count = 0;
    }
    const std::uint64_t little = w.bit_buffer;  // the platform is little-endian
    std::memcpy(w.out_buffer + w.out_count, &little, 8);
    w.out_count += w.bit_count >> 3;
    w.bit_buffer >>= w.bit_count & ~7u;
    w.bit_count &= 7;
}

inline void put_bits_to(BitWriter& w, std::uint32_t value, unsigned length) {
    w.bit_buffer |= static_cast<std::uint64_t>(value) << w.bit_count;
    w.bit_count += length;
    if (w.bit_count >= bit_flush_threshold) flush_whole_bytes(w);
}

inline void put_bits(std::uint32_t value, unsigned length) {
    put_bits_to(bit_writer, value, length);
}

}  // namespace tavro::compress
