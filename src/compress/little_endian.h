#pragma once
// Little-endian loads and stores of the codec's words. The deflate stream and the
// CRC's word loop are defined on bytes in order, least significant first; on a
// little-endian machine these are plain loads and stores, on a big-endian one the
// compiler adds the byte reversal (a load-reversed instruction where there is one).
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavro::compress {

inline constexpr bool host_is_little_endian = std::endian::native == std::endian::little;
static_assert(host_is_little_endian || std::endian::native == std::endian::big,
              "bytes in a word are in one of the two orders");

inline std::uint16_t load_le16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (!host_is_little_endian) v = __builtin_bswap16(v);
    return v;
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (!host_is_little_endian) v = __builtin_bswap32(v);
    return v;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (!host_is_little_endian) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (!host_is_little_endian) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace tavro::compress
