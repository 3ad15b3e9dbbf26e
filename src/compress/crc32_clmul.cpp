// The CRC-32 by carry-less multiplication (PCLMULQDQ), folding 16-byte lanes.
//
// A 16-byte lane loaded little-endian holds 128 message bits with bit k the
// coefficient of x^(127 - k), the order in which the reflected CRC takes them. The
// CRC of the message is (M(x) * x^32) mod P, so a lane that lies D bits before
// another may be replaced by any value congruent to it times x^D, added to that
// lane: the fold. Its low half H stands for H(x) * x^64 and its high half L for
// L(x); a carry-less product of two reflected 64-bit halves comes out one bit short
// of the 128-bit layout, that is, multiplied by x. So the fold multiplies H by
// x^(D + 63) mod P and L by x^(D - 1) mod P, each a 32-bit remainder that puts the
// 95-bit products wholly inside the lane.
//
// Four lanes are folded 512 bits ahead at a time, so that four independent
// multiplications are in flight; at the end they are folded into one lane 128 bits
// at a time. The last lane and the bytes after it go through the table path, which
// turns a lane into the register.
#include "compress/crc32_paths.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace tavro::compress {
namespace {

// The multiplier of a remainder as the upper half of a reflected 64-bit operand.
constexpr long long fold_factor(unsigned x_power) {
    return static_cast<long long>(static_cast<std::uint64_t>(crc32_x_power(x_power)) << 32);
}

// The factors for the low half (first in the lane) and the high half, D bits ahead.
struct FoldFactors {
    long long low;
    long long high;
};
constexpr FoldFactors fold_factors(unsigned distance_bits) {
    return {fold_factor(distance_bits + 63), fold_factor(distance_bits - 1)};
}
constexpr FoldFactors four_lanes_ahead = fold_factors(512);
constexpr FoldFactors one_lane_ahead = fold_factors(128);

// x^32 is the polynomial's low terms: the derivation starts where the table does.
static_assert(crc32_x_power(32) == 0xEDB88320u && crc32_x_power(31) == 1u);

[[gnu::target("pclmul,sse4.1")]] inline __m128i factors_of(FoldFactors f) {
    return _mm_set_epi64x(f.high, f.low);
}

[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i lane, __m128i factors, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(lane, factors, 0x00);
    const __m128i high = _mm_clmulepi64_si128(lane, factors, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

[[gnu::target("pclmul,sse4.1")]] inline __m128i load_lane(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool crc32_clmul_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

[[gnu::target("pclmul,sse4.1")]] std::uint32_t crc32_clmul_fold(std::uint32_t reg,
                                                                const std::uint8_t* data,
                                                                std::size_t length) {
    // The register stands for the first 32 message bits, as in the table path.
    __m128i x0 = _mm_xor_si128(load_lane(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load_lane(data + 16);
    __m128i x2 = load_lane(data + 32);
    __m128i x3 = load_lane(data + 48);
    data += 64;
    length -= 64;

    const __m128i four = factors_of(four_lanes_ahead);
    while (length >= 64) {
        x0 = fold(x0, four, load_lane(data));
        x1 = fold(x1, four, load_lane(data + 16));
        x2 = fold(x2, four, load_lane(data + 32));
        x3 = fold(x3, four, load_lane(data + 48));
        data += 64;
        length -= 64;
    }
    const __m128i one = factors_of(one_lane_ahead);
    __m128i lane = fold(fold(fold(x0, one, x1), one, x2), one, x3);
    while (length >= 16) {
        lane = fold(lane, one, load_lane(data));
        data += 16;
        length -= 16;
    }
    alignas(16) std::uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), lane);
    return crc32_table_fold(crc32_table_fold(0, last, sizeof last), data, length);
}

}  // namespace tavro::compress

#else  // no carry-less multiply here: the table path serves every call

namespace tavro::compress {

bool crc32_clmul_supported() {
    return false;
}

std::uint32_t crc32_clmul_fold(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    return crc32_table_fold(reg, data, length);
}

}  // namespace tavro::compress

#endif
