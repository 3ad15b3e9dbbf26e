#pragma once
// The two ways crc32_update computes the CRC, for crc32.cpp and the tests that hold
// one against the other. Both take and return the working register (the inverted
// CRC), so that one path can continue where the other stopped.
//
//  - crc32_table_fold: table look-ups, any length, any alignment, every CPU.
//  - crc32_clmul_fold: carry-less multiplication, on x86-64 CPUs with PCLMULQDQ and
//    SSE4.1 only (crc32_clmul_supported); length at least clmul_min_bytes.
#include <cstddef>
#include <cstdint>

namespace tavro::compress {

std::uint32_t crc32_table_fold(std::uint32_t reg, const std::uint8_t* data, std::size_t length);

// The folding loop starts on four 16-byte lanes; shorter inputs take the table.
inline constexpr std::size_t clmul_min_bytes = 64;

// True when this CPU runs crc32_clmul_fold; false on every other architecture.
bool crc32_clmul_supported();
std::uint32_t crc32_clmul_fold(std::uint32_t reg, const std::uint8_t* data, std::size_t length);

// x^n modulo the generator polynomial, in the reflected form of the register (bit
// 31 - d holds the coefficient of x^d): n multiplications by x, each a shift right
// and, when x^31 moves out to x^32, the polynomial's low terms added back.
constexpr std::uint32_t crc32_x_power(unsigned n) {
    std::uint32_t r = 0x80000000u;  // x^0
    for (unsigned i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1) != 0 ? 0xEDB88320u : 0);
    return r;
}

}  // namespace tavro::compress
