// The extended timestamp extra field: the modification time in universal time,
// one buffer's worth of bytes for the local and the central header alike.
#include "archive/timestamp.h"

#include <cstdint>
#include <ctime>
#include <new>

#include "base/errors.h"

namespace tavro::archive {
namespace {

constexpr std::uint16_t timestamp_header_id = 0x5455;  // "UT"
constexpr std::uint16_t timestamp_data_bytes = 5;      // the flags byte and one time
constexpr std::uint8_t modification_time_present = 1;
static_assert(timestamp_field::modification_time + 4 == timestamp_field_bytes);
static_assert(extra_field::data + timestamp_data_bytes == timestamp_field_bytes);

// The field's time: seconds from 1970 as 32 bits without sign, the reading of most
// tools. An earlier time is recorded as the field's first second and a later one as
// its last, as the DOS date goes no earlier than its first day: the bits of a
// negative time would read as a time in 2106.
std::uint32_t timestamp_seconds(std::time_t time) {
    if (time < 0) return 0;
    return static_cast<std::uint64_t>(time) > UINT32_MAX ? UINT32_MAX
                                                         : static_cast<std::uint32_t>(time);
}

}  // namespace

ZipError build_timestamp_field(ArchiveEntry& entry, const files::FileTimes& times,
                               bool timezone_set) {
    // Without TZ the local time of the DOS fields has no known offset from
    // universal time, so no universal time is recorded.
    if (!timezone_set) return Ok;
    try {
        std::vector<std::uint8_t> field(timestamp_field_bytes);
        put_u16le(&field[extra_field::tag], timestamp_header_id);
        put_u16le(&field[extra_field::data_length], timestamp_data_bytes);
        field[timestamp_field::flags] = modification_time_present;
        put_u32le(&field[timestamp_field::modification_time],
                  timestamp_seconds(times.modification));
        entry.central_extra = field;
        entry.extra = std::move(field);
    } catch (const std::bad_alloc&) {
        entry.extra.clear();
        entry.central_extra.clear();
        return OutOfMemory;
    }
    return Ok;
}

}  // namespace tavro::archive
