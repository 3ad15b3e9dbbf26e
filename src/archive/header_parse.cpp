// The header parsers: fixed fields through a cursor, in the records' own order.
#include "archive/header_parse.h"

#include <initializer_list>

#include "archive/byte_cursor.h"

namespace tavro::archive {
namespace {

// The data of the extra field with this tag inside an extra block, or none. A
// field whose length runs past the block ends the walk: what follows is not read.
struct ExtraField {
    std::size_t at = 0;  // where its header starts in the block
    std::size_t data_length = 0;
    bool found = false;
};
ExtraField find_extra_field(const ByteField& block, std::uint16_t tag, std::size_t from = 0) {
    for (std::size_t at = from; at + extra_field::data <= block.size();) {
        ByteCursor field(block.data(), block.size(), at);
        const std::uint16_t field_tag = field.u16();
        const std::size_t length = field.u16();
        if (at + extra_field::data + length > block.size()) break;
        if (field_tag == tag) return ExtraField{at, length, true};
        at += extra_field::data + length;
    }
    return ExtraField{};
}

// Takes the 64-bit values of a ZIP64 field for the classic fields that hold the
// escape, in the field's order, and then, with a disk number, its 4 bytes. Values
// whose classic field holds a real value are left alone, and without a field the
// classic values stay. False when the field is too short for what it must carry.
bool take_zip64_values(const ByteField& block, const ExtraField& field,
                       std::initializer_list<std::uint64_t*> values,
                       std::uint32_t* disk_start = nullptr) {
    if (!field.found) return true;
    ByteCursor data(block.data(), field.at + extra_field::data + field.data_length,
                    field.at + extra_field::data);
    for (std::uint64_t* value : values) {
        if (*value != escape32) continue;
        const std::uint64_t wide = data.u64();
        if (data.overrun()) return false;
        *value = wide;
    }
    if (disk_start != nullptr && *disk_start == escape16) {
        const std::uint32_t disk = data.u32();
        if (data.overrun()) return false;
        *disk_start = disk;
    }
    return true;
}

}  // namespace

CentralLengths parse_central_header(const std::uint8_t* header, ArchiveEntry* entry) {
    ByteCursor fields(header, central_header_bytes, central_header_field::version_made_by);
    entry->version_made_by = fields.u16();
    entry->version_needed = fields.u16();
    entry->flags = fields.u16();
    entry->method = fields.u16();
    entry->dos_time = fields.u32();
    entry->crc = fields.u32();
    entry->compressed_size = fields.u32();
    entry->uncompressed_size = fields.u32();
    CentralLengths lengths;
    lengths.name = fields.u16();
    lengths.extra = fields.u16();
    lengths.comment = fields.u16();
    entry->disk_start = fields.u16();
    entry->internal_attributes = fields.u16();
    entry->external_attributes = fields.u32();
    entry->local_offset = fields.u32();
    entry->dos_flag = (entry->version_made_by >> 8) == 0;
    return lengths;
}

const char* take_central_zip64(ArchiveEntry* entry) {
    const ExtraField zip64 = find_extra_field(entry->central_extra, zip64_extra_tag);
    const std::size_t zip64_end = zip64.at + extra_field::data + zip64.data_length;
    if (zip64.found && find_extra_field(entry->central_extra, zip64_extra_tag, zip64_end).found) {
        return "more than one ZIP64 extra field for ";
    }
    entry->central_zip64 = zip64_as_read;
    if (zip64.found) {
        if (entry->uncompressed_size == escape32) entry->central_zip64 |= zip64_holds_uncompressed;
        if (entry->compressed_size == escape32) entry->central_zip64 |= zip64_holds_compressed;
        if (entry->local_offset == escape32) entry->central_zip64 |= zip64_holds_offset;
        if (entry->disk_start == escape16) entry->central_zip64 |= zip64_holds_disk;
    }
    if (!take_zip64_values(
            entry->central_extra, zip64,
            {&entry->uncompressed_size, &entry->compressed_size, &entry->local_offset},
            &entry->disk_start)) {
        return "ZIP64 extra field too short for ";
    }
    if (zip64.found) {
        const auto begin = entry->central_extra.begin() + static_cast<std::ptrdiff_t>(zip64.at);
        entry->central_extra.erase(begin,
                                   begin + static_cast<std::ptrdiff_t>(zip64_end - zip64.at));
    }
    return nullptr;
}

LocalHeader parse_local_header(const std::uint8_t* header) {
    ByteCursor fields(header, local_header_bytes);
    LocalHeader local;
    local.signature = fields.u32();
    local.version_needed = fields.u16();
    local.flags = fields.u16();
    local.method = fields.u16();
    local.dos_time = fields.u32();
    local.crc = fields.u32();
    local.compressed_size = fields.u32();
    local.uncompressed_size = fields.u32();
    local.name_length = fields.u16();
    local.extra_length = fields.u16();
    return local;
}

bool take_local_zip64(const ByteField& extra, LocalHeader* header, bool* found) {
    const ExtraField zip64 = find_extra_field(extra, zip64_extra_tag);
    *found = zip64.found;
    return take_zip64_values(extra, zip64, {&header->uncompressed_size, &header->compressed_size});
}

DataDescriptor parse_data_descriptor(const std::uint8_t* descriptor, std::size_t length) {
    ByteCursor fields(descriptor, length);
    DataDescriptor read;
    read.signature = fields.u32();
    read.crc = fields.u32();
    const bool wide = length == zip64_data_descriptor_bytes;
    read.compressed_size = wide ? fields.u64() : fields.u32();
    read.uncompressed_size = wide ? fields.u64() : fields.u32();
    return read;
}

}  // namespace tavro::archive
