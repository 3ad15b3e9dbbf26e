// The CRC-32 tables, built at compile time, the sliced update over them, and the
// choice, once per run, between it and the carry-less-multiply path.
#include "compress/crc32.h"

#include "compress/crc32_paths.h"
#include "compress/little_endian.h"

namespace tavro::compress {
namespace {

// Slicing by sixteen: slice[k][n] is the register contribution of byte n followed by
// k zero bytes, so sixteen table look-ups fold four 32-bit words at once and give the
// same register as sixteen single-byte steps.
using SliceTables = std::array<Crc32Table, 16>;

constexpr SliceTables make_slice_tables() {
    SliceTables slice{};
    slice[0] = crc32_table_data;
    for (std::size_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < 16; ++k) {
            const std::uint32_t previous = slice[k - 1][n];
            slice[k][n] = crc32_table_data[previous & 0xFF] ^ (previous >> 8);
        }
    }
    return slice;
}

constexpr SliceTables slice_tables = make_slice_tables();

inline std::uint32_t fold_byte(std::uint32_t reg, std::uint8_t byte) {
    return crc32_table_data[(reg ^ byte) & 0xFF] ^ (reg >> 8);
}

}  // namespace

std::uint32_t crc32_table_fold(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    // Single bytes up to an aligned address, so the main loop reads aligned words.
    while (length != 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0) {
        reg = fold_byte(reg, *data++);
        --length;
    }
    const auto& t = slice_tables;
    while (length >= 16) {
        // The register's low byte meets the first message byte: the words are
        // folded as little-endian numbers on every host.
        std::uint32_t w[4] = {load_le32(data), load_le32(data + 4), load_le32(data + 8),
                              load_le32(data + 12)};
        w[0] ^= reg;
        reg = t[15][w[0] & 0xFF] ^ t[14][(w[0] >> 8) & 0xFF] ^ t[13][(w[0] >> 16) & 0xFF] ^
              t[12][w[0] >> 24] ^ t[11][w[1] & 0xFF] ^ t[10][(w[1] >> 8) & 0xFF] ^
              t[9][(w[1] >> 16) & 0xFF] ^ t[8][w[1] >> 24] ^ t[7][w[2] & 0xFF] ^
              t[6][(w[2] >> 8) & 0xFF] ^ t[5][(w[2] >> 16) & 0xFF] ^ t[4][w[2] >> 24] ^
              t[3][w[3] & 0xFF] ^ t[2][(w[3] >> 8) & 0xFF] ^ t[1][(w[3] >> 16) & 0xFF] ^
              t[0][w[3] >> 24];
        data += 16;
        length -= 16;
    }
    while (length != 0) {
        reg = fold_byte(reg, *data++);
        --length;
    }
    return reg;
}

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    if (data == nullptr) return 0;
    // Asked once; the answer cannot change while the program runs.
    static const bool use_clmul = crc32_clmul_supported();
    if (use_clmul && length >= clmul_min_bytes) return ~crc32_clmul_fold(~crc, data, length);
    return ~crc32_table_fold(~crc, data, length);
}

}  // namespace tavro::compress
