#pragma once
// CRC-32 of the ZIP format (ISO 3309 / ITU-T V.42): reflected, generator polynomial
// 0xEDB88320 in its reversed form, register preset to all ones, result inverted.
//
// Callers keep the finished (inverted) value; 0 is the CRC of no data, so a running
// CRC starts at 0 and every chunk is folded in with crc32_update. Feeding the bytes in
// chunks of any size and at any alignment gives the value of one call over all of them.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tavro::compress {

using Crc32Table = std::array<std::uint32_t, 256>;

// Entry n is the register after eight reflected shift-and-divide steps of n.
constexpr Crc32Table make_crc32_table() {
    Crc32Table table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// Built into the program as constant data.
inline constexpr Crc32Table crc32_table_data = make_crc32_table();

// The table above, for callers that compute the CRC themselves.
constexpr const Crc32Table& crc32_table() {
    return crc32_table_data;
}

// The CRC of the bytes so far (crc) followed by length bytes at data. A null data
// pointer gives 0 whatever the other arguments; length 0 gives crc unchanged.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// The CRC of two pieces of input one after the other, from the CRC of each and the
// second one's length: pieces can be summed apart, on several threads, and joined.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

}  // namespace tavro::compress
