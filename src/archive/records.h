#pragma once
// The ZIP records as this archiver writes and reads them, and the two in-memory
// records every subsystem shares: ArchiveEntry (one per entry of the archive being
// written, until a new entry's data is written and its central header is all that
// is kept) and ArchiveState (one per run).
//
// Every integer of a record is little-endian; read and write them with the helpers
// below, never by copying a host struct onto the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/central_records.h"
#include "base/byte_field.h"
#include "base/name_text.h"

namespace tavro {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t data_descriptor_signature = 0x08074b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
// Tag of the extra field that carries the 64-bit values of an entry.
constexpr std::uint16_t zip64_extra_tag = 0x0001;

// Fixed sizes of the records, signature included.
constexpr std::size_t local_header_bytes = 30;
constexpr std::size_t central_header_bytes = 46;
constexpr std::size_t end_record_bytes = 22;
constexpr std::size_t data_descriptor_bytes = 16;
constexpr std::size_t zip64_data_descriptor_bytes = 24;  // 8-byte sizes
constexpr std::size_t zip64_end_record_bytes = 56;
constexpr std::size_t zip64_locator_bytes = 20;
// The ZIP64 field of a local header: tag, length, both sizes.
constexpr std::size_t zip64_local_field_bytes = 4 + 16;
// Every record opens with a 4-byte signature.
constexpr std::size_t signature_bytes = 4;

// Where each field of a record stands, counted from the record's first byte (its
// signature, or an extra field's tag). The writers address every field through
// these names; the reader's parsers take the fields in this order through a
// ByteCursor (archive/byte_cursor.h) started at a named field. A field's width is
// that of the helper that reads or writes it (get_u16le, put_u32le, ...).
namespace local_header_field {
constexpr std::size_t version_needed = 4;
constexpr std::size_t flags = 6;
constexpr std::size_t method = 8;
constexpr std::size_t dos_time = 10;  // time, then date
constexpr std::size_t crc = 14;
constexpr std::size_t compressed_size = 18;
constexpr std::size_t uncompressed_size = 22;
constexpr std::size_t name_length = 26;
constexpr std::size_t extra_length = 28;
}  // namespace local_header_field
static_assert(local_header_field::extra_length + 2 == local_header_bytes);

namespace central_header_field {
constexpr std::size_t version_made_by = 4;
constexpr std::size_t version_needed = 6;
constexpr std::size_t flags = 8;
constexpr std::size_t method = 10;
constexpr std::size_t dos_time = 12;  // time, then date
constexpr std::size_t crc = 16;
constexpr std::size_t compressed_size = 20;
constexpr std::size_t uncompressed_size = 24;
constexpr std::size_t name_length = 28;
constexpr std::size_t extra_length = 30;
constexpr std::size_t comment_length = 32;
constexpr std::size_t disk_start = 34;
constexpr std::size_t internal_attributes = 36;
constexpr std::size_t external_attributes = 38;
constexpr std::size_t local_offset = 42;
}  // namespace central_header_field
static_assert(central_header_field::local_offset + 4 == central_header_bytes);

// The sizes are 4 bytes wide, or 8 behind a local ZIP64 field, which moves the
// uncompressed size.
namespace descriptor_field {
constexpr std::size_t crc = 4;
constexpr std::size_t compressed_size = 8;
constexpr std::size_t uncompressed_size = 12;
constexpr std::size_t wide_uncompressed_size = 16;
}  // namespace descriptor_field
static_assert(descriptor_field::uncompressed_size + 4 == data_descriptor_bytes);
static_assert(descriptor_field::wide_uncompressed_size + 8 == zip64_data_descriptor_bytes);

namespace end_record_field {
constexpr std::size_t this_disk = 4;
constexpr std::size_t central_disk = 6;  // the disk where the central directory starts
constexpr std::size_t entries_on_disk = 8;
constexpr std::size_t total_entries = 10;
constexpr std::size_t central_size = 12;
constexpr std::size_t central_offset = 16;
constexpr std::size_t comment_length = 20;
}  // namespace end_record_field
static_assert(end_record_field::comment_length + 2 == end_record_bytes);

namespace zip64_end_field {
// The size of the rest of the record, which it counts from version_made_by on.
constexpr std::size_t rest_size = 4;
constexpr std::size_t version_made_by = 12;
constexpr std::size_t version_needed = 14;
constexpr std::size_t this_disk = 16;
constexpr std::size_t central_disk = 20;
constexpr std::size_t entries_on_disk = 24;
constexpr std::size_t total_entries = 32;
constexpr std::size_t central_size = 40;
constexpr std::size_t central_offset = 48;
}  // namespace zip64_end_field
static_assert(zip64_end_field::central_offset + 8 == zip64_end_record_bytes);

namespace zip64_locator_field {
constexpr std::size_t zip64_end_disk = 4;
constexpr std::size_t zip64_end_offset = 8;
constexpr std::size_t total_disks = 16;
}  // namespace zip64_locator_field
static_assert(zip64_locator_field::total_disks + 4 == zip64_locator_bytes);

// The header that every extra field opens with: its tag and the length of the data
// behind it.
namespace extra_field {
constexpr std::size_t tag = 0;
constexpr std::size_t data_length = 2;
constexpr std::size_t data = 4;
}  // namespace extra_field

// A local header's ZIP64 field holds both sizes. The central one holds, in this
// order from extra_field::data on, 8 bytes each of the uncompressed size, the
// compressed size and the offset, then 4 of the disk number, of those that it holds.
namespace zip64_local_field {
constexpr std::size_t uncompressed_size = extra_field::data;
constexpr std::size_t compressed_size = extra_field::data + 8;
}  // namespace zip64_local_field
static_assert(zip64_local_field::compressed_size + 8 == zip64_local_field_bytes);

// The extended timestamp field as this archiver writes it: the flags, then the
// modification time.
namespace timestamp_field {
constexpr std::size_t flags = extra_field::data;
constexpr std::size_t modification_time = extra_field::data + 1;
}  // namespace timestamp_field

// Bit 3 of the general-purpose flags: sizes and CRC follow in a data descriptor.
constexpr std::uint16_t flag_data_descriptor = 8;
// General-purpose bit 11, the language encoding flag: the name is UTF-8.
constexpr std::uint16_t flag_utf8_name = 0x0800;

// A classic 32-bit size or offset field holding this value (a 16-bit count or disk
// number holding escape16) says that the value stands in a ZIP64 record instead, so
// the value itself is never written there.
constexpr std::uint32_t escape32 = 0xFFFFFFFFu;
constexpr std::uint16_t escape16 = 0xFFFFu;
// Version needed to extract an entry that carries the ZIP64 field (4.5).
constexpr std::uint16_t version_needed_zip64 = 45;

// The values a central header's ZIP64 field carries, as bits of
// ArchiveEntry::central_zip64, and the mark of a header read from an old archive.
constexpr std::uint8_t zip64_holds_uncompressed = 1;
constexpr std::uint8_t zip64_holds_compressed = 2;
constexpr std::uint8_t zip64_holds_offset = 4;
constexpr std::uint8_t zip64_holds_disk = 8;
constexpr std::uint8_t zip64_as_read = 0x80;

// The internal attributes of an entry whose text/binary guess is not made yet.
constexpr std::uint16_t attributes_undetermined = 0xFFFF;

constexpr bool fits_classic32(std::uint64_t value) {
    return value < escape32;
}
// The value as a classic 32-bit field holds it: itself, or the escape.
constexpr std::uint32_t classic32(std::uint64_t value) {
    return fits_classic32(value) ? static_cast<std::uint32_t>(value) : escape32;
}

inline void put_u16le(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void put_u64le(std::uint8_t* p, std::uint64_t v) {
    put_u32le(p, static_cast<std::uint32_t>(v));
    put_u32le(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint16_t get_u16le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64le(const std::uint8_t* p) {
    return get_u32le(p) | (static_cast<std::uint64_t>(get_u32le(p + 4)) << 32);
}

// One entry of the archive being written: every field of the central header, the
// three names and the two flags. The byte buffers own their bytes; their lengths
// are their sizes (an entry copied from an old archive keeps the local extra field
// it was read with, which may differ from its central one). Sizes and the offset are
// the full values; the writers put them into ZIP64 fields where the classic fields
// cannot hold them, and the reader takes them from there, so the central extra of an
// entry read from an archive holds every field but the ZIP64 one.
//
// A run holds one entry per file until the end, so the fields are ordered to leave
// no padding between them, and names that agree share one text (see NameText).
struct ArchiveEntry {
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;     // central header flags
    std::uint16_t method = 0;    // 0 stored, 8 deflate
    std::uint32_t dos_time = 0;  // DOS date in the high half, time in the low half
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t disk_start = 0;
    std::uint16_t internal_attributes = 0;  // attributes_undetermined while packing
    std::uint16_t local_flags = 0;          // local header flags
    std::uint32_t external_attributes = 0;
    std::uint8_t mark = 0;  // 1: pack from the file on disk; 0: copy from the old archive
    bool dos_flag = false;  // external attributes hold the DOS attribute byte alone
    // The local header carries the ZIP64 field with both sizes (classic size fields
    // 0xFFFFFFFF), and a data descriptor, if any, has 8-byte sizes. In an entry being
    // packed the field leads `extra`, and write_local_header fills it from the sizes.
    bool local_zip64 = false;
    // Of an entry read from an old archive, zip64_as_read and the values its central
    // header's ZIP64 field carried: a copy keeps them where they were, so that a
    // 0xFFFFFFFF that stood for itself does not move into a new field. 0 for an entry
    // being packed, whose field holds exactly the values that need it.
    std::uint8_t central_zip64 = 0;
    std::uint64_t local_offset = 0;
    NameText disk_name;       // opened on disk; for an old entry its lookup_name until marked
    ByteField extra;          // local extra field
    ByteField central_extra;  // central extra field
    ByteField comment;        // entry comment
    NameText stored_name;     // written into the headers
    NameText lookup_name;     // stored_name mapped back; key of find_entry, used in messages

    std::size_t name_length() const { return stored_name.size(); }
    std::size_t extra_length() const { return extra.size(); }
    std::size_t central_extra_length() const { return central_extra.size(); }
    std::size_t comment_length() const { return comment.size(); }
};
// Six pointers and the central header's fields at their widths, nothing between.
static_assert(sizeof(ArchiveEntry) <= 104);

// The run's archive-wide state.
struct ArchiveState {
    // The old entries, in the old central directory's order (and any entry that is
    // added to them before the central directory is written).
    std::vector<std::unique_ptr<ArchiveEntry>> entries;
    // The central headers of the new entries written, in the order they were
    // packed; the central directory lists them after `entries`.
    CentralRecords new_records;
    // The entries sorted by stored_name for find_entry; lives from reading the old
    // archive until the driver has collected the names to add.
    std::vector<ArchiveEntry*> index;
    std::vector<std::uint8_t> comment;  // the archive comment, as read
    std::uint64_t preamble_length = 0;  // bytes before the first local header
    // Where the next record goes in the new archive.
    std::uint64_t output_offset = 0;

    std::size_t entry_count() const { return entries.size() + new_records.count(); }
    std::size_t comment_length() const { return comment.size(); }
};

}  // namespace tavro
