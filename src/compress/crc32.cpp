#include "compress/crc32.h"

#include <bit>
#include <cstring>

namespace tavro::compress {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the word-at-a-time loop folds little-endian words");

// Slicing by eight: slice[k][n] is the register contribution of byte n followed by k
// zero bytes, so eight table look-ups fold a whole 64-bit word at once and give the
// same register as eight single-byte steps.
using SliceTables = std::array<Crc32Table, 8>;

constexpr SliceTables make_slice_tables() {
    SliceTables slice{};
    slice[0] = crc32_table_data;
    for (std::size_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < 8; ++k) {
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

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    if (data == nullptr) return 0;
    std::uint32_t reg = ~crc;

    // Single bytes up to an aligned address, so the main loop reads aligned words.
    while (length != 0 && (reinterpret_cast<std::uintptr_t>(data) & 3) != 0) {
        reg = fold_byte(reg, *data++);
        --length;
    }
    const auto& t = slice_tables;
    while (length >= 8) {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, data, 4);
        std::memcpy(&high, data + 4, 4);
        low ^= reg;
        reg = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        data += 8;
        length -= 8;
    }
    while (length != 0) {
        reg = fold_byte(reg, *data++);
        --length;
    }
    return ~reg;
}

}  // namespace tavro::compress
