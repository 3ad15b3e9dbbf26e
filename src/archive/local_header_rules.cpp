// The rules a local header must keep, one row each, in the order they are tried.
#include "archive/local_header_rules.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/errors.h"

namespace tavro::archive {
namespace {

// The span of a local header compared with its central header: version needed,
// flags, method, time, date, CRC and both sizes, laid out as a local header holds
// them from version needed on. The warnings count its bytes from there.
constexpr std::size_t compared_from = local_header_field::version_needed;
constexpr std::size_t compared_field_bytes = local_header_field::name_length - compared_from;
static_assert(compared_field_bytes == 22);
using ComparedFields = std::array<std::uint8_t, compared_field_bytes>;
// Bits 13 to 15 of the flags are left out of the comparison; they sit in the
// flags' high byte.
constexpr std::size_t flags_high_byte = local_header_field::flags + 1 - compared_from;
constexpr std::uint8_t flags_high_kept_bits = 0x1F;
constexpr std::size_t compressed_size_at = local_header_field::compressed_size - compared_from;

ComparedFields compared_fields(std::uint16_t version_needed, std::uint16_t flags,
                               std::uint16_t method, std::uint32_t dos_time, std::uint32_t crc,
                               std::uint64_t compressed_size, std::uint64_t uncompressed_size) {
    std::array<std::uint8_t, local_header_bytes> bytes{};
    std::uint8_t* const header = bytes.data();
    put_u16le(header + local_header_field::version_needed, version_needed);
    put_u16le(header + local_header_field::flags, flags);
    put_u16le(header + local_header_field::method, method);
    put_u32le(header + local_header_field::dos_time, dos_time);
    put_u32le(header + local_header_field::crc, crc);
    put_u32le(header + local_header_field::compressed_size, classic32(compressed_size));
    put_u32le(header + local_header_field::uncompressed_size, classic32(uncompressed_size));
    ComparedFields fields;
    std::copy_n(header + compared_from, compared_field_bytes, fields.begin());
    fields[flags_high_byte] &= flags_high_kept_bits;
    return fields;
}

ComparedFields central_fields(const ArchiveEntry& entry) {
    return compared_fields(entry.version_needed, entry.flags, entry.method, entry.dos_time,
                           entry.crc, entry.compressed_size, entry.uncompressed_size);
}

// The local side once every stage is read: the descriptor's CRC and sizes stand in
// for the header's. The ZIP64 field of the central header alone asks for version
// 4.5, so a local header may name a lower version than a central one of 4.5 or more.
struct FinalLocal {
    std::uint32_t crc;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    std::uint16_t version_needed;
};
FinalLocal final_local(const LocalReading& r) {
    const bool descriptor = has_descriptor(r);
    FinalLocal local{descriptor ? r.descriptor.crc : r.header.crc,
                     descriptor ? r.descriptor.compressed_size : r.header.compressed_size,
                     descriptor ? r.descriptor.uncompressed_size : r.header.uncompressed_size,
                     r.header.version_needed};
    if (r.entry.version_needed >= version_needed_zip64 &&
        local.version_needed < r.entry.version_needed) {
        local.version_needed = r.entry.version_needed;
    }
    return local;
}

ComparedFields local_fields(const LocalReading& r) {
    const FinalLocal local = final_local(r);
    return compared_fields(local.version_needed, r.header.flags, r.header.method, r.header.dos_time,
                           local.crc, local.compressed_size, local.uncompressed_size);
}

// One line for each byte in [first, first + count) where the two sides differ.
void list_differing_bytes(const ComparedFields& local, const ComparedFields& central,
                          std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
        if (local[i] == central[i]) continue;
        char line[64];
        std::snprintf(line, sizeof line, " offset %zu--local = %02x, central = %02x", i, local[i],
                      central[i]);
        warn(line, "");
    }
}

// With a descriptor the local header may leave its compressed size 0; any other
// value must be the central one, since the copy takes the central size to find the
// descriptor's end. Sizes past 32 bits show as the escape alike in the bytes, so
// the full values decide.
bool descriptor_size_differs(const LocalReading& r) {
    return has_descriptor(r) && r.header.compressed_size != 0 &&
           r.header.compressed_size != r.entry.compressed_size;
}
void list_descriptor_size_bytes(const LocalReading& r) {
    // The header's own size, before a descriptor stands in for it.
    ComparedFields local{};
    put_u32le(local.data() + compressed_size_at, classic32(r.header.compressed_size));
    list_differing_bytes(local, central_fields(r.entry), compressed_size_at, 4);
}

// Compared without a sum that a 64-bit size from a hostile field could wrap.
bool runs_into_directory(const LocalReading& r) {
    if (r.data_offset > r.directory_start) return true;
    const std::uint64_t room = r.directory_start - r.data_offset;
    return r.entry.compressed_size > room || r.descriptor_length > room - r.entry.compressed_size;
}

bool fields_differ(const LocalReading& r) {
    const FinalLocal local = final_local(r);
    return local_fields(r) != central_fields(r.entry) ||
           local.compressed_size != r.entry.compressed_size ||
           local.uncompressed_size != r.entry.uncompressed_size;
}
void list_field_bytes(const LocalReading& r) {
    list_differing_bytes(local_fields(r), central_fields(r.entry), 0, compared_field_bytes);
}

struct LocalRule {
    LocalStage stage;
    const char* message;  // completed with the entry's stored name
    bool (*broken)(const LocalReading&);
    void (*details)(const LocalReading&) = nullptr;  // lines after the message
};

const LocalRule local_rules[] = {
    {LocalStage::signature, "local header not found for ",
     [](const LocalReading& r) { return r.header.signature != local_header_signature; }},
    {LocalStage::fixed_fields, "name lengths in local and central differ for ",
     [](const LocalReading& r) { return r.header.name_length != r.entry.name_length(); }},
    {LocalStage::name, "names in local and central differ for ",
     [](const LocalReading& r) { return r.name != r.entry.stored_name; }},
    {LocalStage::extra, "ZIP64 extra field too short for ",
     [](const LocalReading& r) { return r.zip64_too_short; }},
    {LocalStage::extra, "local and central headers differ for ", descriptor_size_differs,
     list_descriptor_size_bytes},
    {LocalStage::extra, "local data runs into the central directory for ", runs_into_directory},
    {LocalStage::descriptor, "extended local header not found for ",
     [](const LocalReading& r) {
         return has_descriptor(r) && r.descriptor.signature != data_descriptor_signature;
     }},
    {LocalStage::descriptor, "local and central headers differ for ", fields_differ,
     list_field_bytes},
};

}  // namespace

bool has_descriptor(const LocalReading& reading) {
    return (reading.header.flags & flag_data_descriptor) != 0;
}

bool passes_local_rules(LocalStage stage, const LocalReading& reading) {
    for (const LocalRule& rule : local_rules) {
        if (rule.stage != stage || !rule.broken(reading)) continue;
        warn(rule.message, reading.entry.stored_name);
        if (rule.details != nullptr) rule.details(reading);
        return false;
    }
    return true;
}

}  // namespace tavro::archive
