#pragma once
// The bit writer: packs the deflate stream's bit fields least significant bit first,
// collects the bytes in a small caller-supplied buffer and drains it to an output
// sink. Raw stored data bypasses the buffer and goes to the sink straight from the
// caller's memory.
//
// Contract:
//  - bit_writer_start points a writer at a sink and a buffer of at least
//    min_out_capacity bytes and forgets any pending bits and any earlier failure.
//  - put_bits appends the low `length` bits (1..16) of `value`; `value` has no bits
//    at or above `length`. The bytes reach the sink in order, at the latest when
//    align_to_byte runs; what the sink finally holds does not depend on when the
//    buffer was drained.
//  - align_to_byte completes the last partial byte with zero bits and drains
//    everything to the sink.
//  - The first write the sink refuses sets `failed`; from then on nothing more is
//    handed to the sink. The caller looks at `failed` once per block, so that no
//    error check runs per bit or per symbol. Nothing is retried.
#include <cstddef>
#include <cstdint>

#include "compress/little_endian.h"
#include "compress/stream_io.h"

namespace tavro::compress {

// Pending bits are held in a 64-bit register and flushed as whole bytes with one
// 8-byte store, so the buffer needs room for that store.
inline constexpr unsigned min_out_capacity = 16;
// The most bits one put_bits call adds.
inline constexpr unsigned max_put_bits = 16;
// Pending bits are flushed once this many are held; the next put_bits then still
// fits the 64-bit register.
inline constexpr unsigned bit_flush_threshold = 48;
static_assert(bit_flush_threshold - 1 + max_put_bits <= 64,
              "a put_bits below the flush threshold must fit the register");

struct BitWriter {
    OutputSink sink;
    std::uint8_t* out_buffer;
    unsigned out_capacity;
    unsigned out_count;        // bytes held in out_buffer
    std::uint64_t bit_buffer;  // pending bits; bit 0 is the next bit of the stream
    unsigned bit_count;        // pending bits, below bit_flush_threshold between calls
    bool failed;               // the sink refused a write; nothing more goes to it
};

void bit_writer_start(BitWriter& w, OutputSink sink, std::uint8_t* buffer, unsigned capacity);
// Hands length bytes straight to the sink (none when length is 0, or after a failure).
// Inline, and calling nothing that takes the writer's address, so that a hot loop's
// local copy of the writer stays in registers.
inline void write_to_sink(BitWriter& w, const std::uint8_t* bytes, std::size_t length) {
    if (length == 0 || w.failed) return;
    if (!w.sink.write(w.sink.context, bytes, length)) w.failed = true;
}
void align_to_byte(BitWriter& w);
// Aligns to a byte, then writes LEN and NLEN when with_header is set, then the bytes.
// length is at most 65535 when with_header is set.
void copy_stored_block(BitWriter& w, const std::uint8_t* data, std::size_t length,
                       bool with_header);

// The low `length` bits (1..15) of code in reverse order.
constexpr unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned result = 0;
    for (unsigned i = 0; i < length; ++i) {
        result = (result << 1) | (code & 1);
        code >>= 1;
    }
    return result;
}

// Moves the whole bytes of the register into the buffer, draining it first when the
// 8-byte store might not fit. Hot loops run this on a local copy of the writer so
// that its fields stay in registers.
inline void flush_whole_bytes(BitWriter& w) {
    if (w.out_count + 8 > w.out_capacity) {
        write_to_sink(w, w.out_buffer, w.out_count);
        w.out_count = 0;
    }
    store_le64(w.out_buffer + w.out_count, w.bit_buffer);
    w.out_count += w.bit_count >> 3;
    w.bit_buffer >>= w.bit_count & ~7u;
    w.bit_count &= 7;
}

inline void put_bits(BitWriter& w, std::uint32_t value, unsigned length) {
    w.bit_buffer |= static_cast<std::uint64_t>(value) << w.bit_count;
    w.bit_count += length;
    if (w.bit_count >= bit_flush_threshold) flush_whole_bytes(w);
}

// Appends bit_count bits of bytes, least significant bit of the first byte first,
// as put_bits of each of them would; bits past bit_count in the last byte are not
// looked at.
void put_bit_string(BitWriter& w, const std::uint8_t* bytes, std::uint64_t bit_count);

}  // namespace tavro::compress
