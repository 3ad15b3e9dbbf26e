// Joining the CRCs of two pieces of input into the CRC of both, by polynomial
// arithmetic modulo the generator.
#include "compress/crc32.h"

namespace tavro::compress {
namespace {

constexpr std::uint32_t generator = 0xEDB88320u;

// a times b modulo the generator, both reflected: bit 31 is the coefficient of x^0.
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ generator : b >> 1;
    }
    return product;
}

// x to the power 8 * bytes, modulo the generator, reflected.
std::uint32_t x_to_eight_times(std::uint64_t bytes) {
    std::uint32_t result = 1u << 31;  // x^0
    std::uint32_t square = 1u << 23;  // x^8
    for (; bytes != 0; bytes >>= 1) {
        if (bytes & 1) result = multiply(result, square);
        square = multiply(square, square);
    }
    return result;
}

}  // namespace

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second,
                            std::uint64_t second_length) {
    // The register's preset and inversion cancel out: appending the second piece
    // moves the first piece's CRC along by its length, and adds the second's.
    return multiply(first, x_to_eight_times(second_length)) ^ second;
}

}  // namespace tavro::compress
