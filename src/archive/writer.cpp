// The records of the new archive, and the block copy of an unchanged old entry.
//
// Each record's fixed part is built in a byte array and handed to the stream in
// one write; a failure there shows in the stream's error indicator, which the
// packer and the driver test. The name, extra field and comment behind it are
// checked: a short write of any of them is a TempFailure.
#include "archive/writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

bool write_all(const void* data, std::size_t size, std::FILE* out) {
    return size == 0 || std::fwrite(data, 1, size, out) == size;
}

template <class Bytes>
bool write_bytes(const Bytes& bytes, std::FILE* out) {
    return write_all(bytes.data(), bytes.size(), out);
}

// The length fields are 16 bits wide; no name, extra field or comment of the
// system's own inputs comes near that.
std::uint16_t low16(std::size_t length) {
    return static_cast<std::uint16_t>(length);
}

// The ZIP64 field of a central header: the values that the classic fields cannot
// hold, in the field's fixed order; empty when every value fits.
std::vector<std::uint8_t> central_zip64_field(const ArchiveEntry& entry) {
    std::uint8_t values[4 + 3 * 8 + 4];
    std::size_t length = 4;
    const auto add = [&](std::uint64_t value) {
        put_u64le(values + length, value);
        length += 8;
    };
    if (!fits_classic32(entry.uncompressed_size)) add(entry.uncompressed_size);
    if (!fits_classic32(entry.compressed_size)) add(entry.compressed_size);
    if (!fits_classic32(entry.local_offset)) add(entry.local_offset);
    if (entry.disk_start >= escape16) {
        put_u32le(values + length, entry.disk_start);
        length += 4;
    }
    if (length == 4) return {};
    put_u16le(values + 0, zip64_extra_tag);
    put_u16le(values + 2, static_cast<std::uint16_t>(length - 4));
    return std::vector<std::uint8_t>(values, values + length);
}

// Bytes of a central header without its name, for a ZIP64 field of zip64_length.
std::size_t central_length_but_name(const ArchiveEntry& entry, std::size_t zip64_length) {
    return central_header_bytes + zip64_length + entry.central_extra_length() +
           entry.comment_length();
}

}  // namespace

void add_local_zip64_field(ArchiveEntry& entry) {
    entry.local_zip64 = true;
    // The sizes are filled in by each write of the local header.
    entry.extra.insert(entry.extra.begin(), zip64_local_field_bytes, 0);
    entry.version_needed = version_needed_zip64;
}

std::size_t data_descriptor_length(const ArchiveEntry& entry) {
    if ((entry.local_flags & flag_data_descriptor) == 0) return 0;
    // 8-byte sizes follow a local ZIP64 field, and the 16-byte form cannot hold
    // sizes that need 64 bits (some writers give such an entry no local field).
    const bool wide = entry.local_zip64 || !fits_classic32(entry.compressed_size) ||
                      !fits_classic32(entry.uncompressed_size);
    return wide ? zip64_data_descriptor_bytes : data_descriptor_bytes;
}

std::size_t central_header_length(const ArchiveEntry& entry) {
    return entry.name_length() + central_length_but_name(entry, central_zip64_field(entry).size());
}

int write_local_header(const ArchiveEntry& entry, std::FILE* out) {
    std::uint8_t header[local_header_bytes];
    put_u32le(header + 0, local_header_signature);
    put_u16le(header + 4, entry.version_needed);
    put_u16le(header + 6, entry.local_flags);
    put_u16le(header + 8, entry.method);
    put_u32le(header + 10, entry.dos_time);  // time, then date
    put_u32le(header + 14, entry.crc);
    put_u32le(header + 18, entry.local_zip64 ? escape32 : classic32(entry.compressed_size));
    put_u32le(header + 22, entry.local_zip64 ? escape32 : classic32(entry.uncompressed_size));
    put_u16le(header + 26, low16(entry.name_length()));
    put_u16le(header + 28, low16(entry.extra_length()));
    std::fwrite(header, 1, sizeof header, out);

    if (!write_all(entry.stored_name.data(), entry.name_length(), out)) return TempFailure;
    if (entry.local_zip64 && entry.extra_length() >= zip64_local_field_bytes) {
        // The field that add_local_zip64_field put first, with the current sizes.
        std::uint8_t field[zip64_local_field_bytes];
        put_u16le(field + 0, zip64_extra_tag);
        put_u16le(field + 2, zip64_local_field_bytes - 4);
        put_u64le(field + 4, entry.uncompressed_size);
        put_u64le(field + 12, entry.compressed_size);
        if (!write_all(field, sizeof field, out) ||
            !write_all(entry.extra.data() + sizeof field, entry.extra_length() - sizeof field,
                       out)) {
            return TempFailure;
        }
        return Ok;
    }
    return write_bytes(entry.extra, out) ? Ok : TempFailure;
}

int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out) {
    std::uint8_t descriptor[zip64_data_descriptor_bytes];
    put_u32le(descriptor + 0, data_descriptor_signature);
    put_u32le(descriptor + 4, entry.crc);
    std::size_t length = data_descriptor_bytes;
    if (entry.local_zip64) {
        put_u64le(descriptor + 8, entry.compressed_size);
        put_u64le(descriptor + 16, entry.uncompressed_size);
        length = zip64_data_descriptor_bytes;
    } else {
        put_u32le(descriptor + 8, classic32(entry.compressed_size));
        put_u32le(descriptor + 12, classic32(entry.uncompressed_size));
    }
    std::fwrite(descriptor, 1, length, out);
    return Ok;
}

namespace {

// The fixed part of the entry's central header, for a ZIP64 field of zip64_length.
void put_central_fixed_part(const ArchiveEntry& entry, std::size_t zip64_length,
                            std::uint8_t* header) {
    // An entry that an old archive had below 4 GiB may need 64-bit values now (a
    // field that carries only a disk number changes nothing for extraction).
    const bool wide_values = !fits_classic32(entry.uncompressed_size) ||
                             !fits_classic32(entry.compressed_size) ||
                             !fits_classic32(entry.local_offset);
    const std::uint16_t version_needed =
        wide_values ? std::max(entry.version_needed, version_needed_zip64) : entry.version_needed;
    put_u32le(header + 0, central_header_signature);
    put_u16le(header + 4, entry.version_made_by);
    put_u16le(header + 6, version_needed);
    put_u16le(header + 8, entry.flags);
    put_u16le(header + 10, entry.method);
    put_u32le(header + 12, entry.dos_time);  // time, then date
    put_u32le(header + 16, entry.crc);
    put_u32le(header + 20, classic32(entry.compressed_size));
    put_u32le(header + 24, classic32(entry.uncompressed_size));
    put_u16le(header + 28, low16(entry.name_length()));
    put_u16le(header + 30, low16(zip64_length + entry.central_extra_length()));
    put_u16le(header + 32, low16(entry.comment_length()));
    put_u16le(header + 34, entry.disk_start >= escape16
                               ? escape16
                               : static_cast<std::uint16_t>(entry.disk_start));
    put_u16le(header + 36, entry.internal_attributes);
    put_u32le(header + 38, entry.external_attributes);
    put_u32le(header + 42, classic32(entry.local_offset));
}

template <class Bytes>
std::uint8_t* put_bytes(const Bytes& bytes, std::uint8_t* at) {
    if (bytes.size() != 0) std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

}  // namespace

int write_central_header(const ArchiveEntry& entry, std::FILE* out) {
    const std::vector<std::uint8_t> zip64 = central_zip64_field(entry);
    std::uint8_t header[central_header_bytes];
    put_central_fixed_part(entry, zip64.size(), header);
    std::fwrite(header, 1, sizeof header, out);

    if (!write_all(entry.stored_name.data(), entry.name_length(), out) ||
        !write_bytes(zip64, out) || !write_bytes(entry.central_extra, out) ||
        !write_bytes(entry.comment, out)) {
        return TempFailure;
    }
    return Ok;
}

void keep_central_header(const ArchiveEntry& entry, CentralRecords& records) {
    const std::vector<std::uint8_t> zip64 = central_zip64_field(entry);
    std::uint8_t* const record =
        records.append(entry.stored_name, central_length_but_name(entry, zip64.size()));
    put_central_fixed_part(entry, zip64.size(), record);
    std::uint8_t* at = put_bytes(zip64, record + central_header_bytes);
    at = put_bytes(entry.central_extra, at);
    put_bytes(entry.comment, at);
}

int write_end_record(std::size_t count, std::uint32_t central_size, std::uint32_t central_offset,
                     const std::vector<std::uint8_t>& comment, std::FILE* out) {
    std::uint8_t record[end_record_bytes];
    put_u32le(record + 0, end_record_signature);
    put_u16le(record + 4, 0);  // this disk
    put_u16le(record + 6, 0);  // disk of the central directory
    // Both counts are 16 bits wide and hold the low 16 bits of the count; an archive
    // with more entries has a ZIP64 end record, and its caller passes 0xFFFF here.
    put_u16le(record + 8, static_cast<std::uint16_t>(count));
    put_u16le(record + 10, static_cast<std::uint16_t>(count));
    put_u32le(record + 12, central_size);
    put_u32le(record + 16, central_offset);
    put_u16le(record + 20, low16(comment.size()));
    std::fwrite(record, 1, sizeof record, out);

    return write_bytes(comment, out) ? Ok : TempFailure;
}

void write_zip64_end_records(std::uint64_t count, std::uint64_t central_size,
                             std::uint64_t central_offset, std::FILE* out) {
    std::uint8_t records[zip64_end_record_bytes + zip64_locator_bytes];
    std::uint8_t* end = records;
    put_u32le(end + 0, zip64_end_record_signature);
    put_u64le(end + 4, zip64_end_record_bytes - 12);  // the record after this field
    put_u16le(end + 12, version_needed_zip64);        // made by 4.5, MS-DOS
    put_u16le(end + 14, version_needed_zip64);
    put_u32le(end + 16, 0);  // this disk
    put_u32le(end + 20, 0);  // disk of the central directory
    put_u64le(end + 24, count);
    put_u64le(end + 32, count);
    put_u64le(end + 40, central_size);
    put_u64le(end + 48, central_offset);

    std::uint8_t* locator = records + zip64_end_record_bytes;
    put_u32le(locator + 0, zip64_locator_signature);
    put_u32le(locator + 4, 0);  // disk of the ZIP64 end record
    put_u64le(locator + 8, central_offset + central_size);
    put_u32le(locator + 16, 1);  // total disks
    std::fwrite(records, 1, sizeof records, out);
}

int write_central_directory(ArchiveState& state, std::FILE* out) {
    const std::uint64_t central_offset = state.output_offset;
    for (const auto& entry : state.entries) {
        if (int r = write_central_header(*entry, out); r != Ok) return r;
        state.output_offset += central_header_length(*entry);
    }
    if (!state.new_records.write_to(out)) return TempFailure;
    state.output_offset += state.new_records.byte_count();
    const std::size_t count = state.entry_count();
    if (count == 0) warn("zip file empty", "");
    const std::uint64_t central_size = state.output_offset - central_offset;
    // Up to 65535 entries, the classic record says the count: an archive within
    // the classic limits stays exactly what it was before ZIP64.
    const bool count_fits = count <= escape16;
    if (!count_fits || !fits_classic32(central_size) || !fits_classic32(central_offset)) {
        write_zip64_end_records(count, central_size, central_offset, out);
    }
    return write_end_record(count_fits ? count : escape16, classic32(central_size),
                            classic32(central_offset), state.comment, out);
}

int copy_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* in, std::FILE* out) {
    // extra_length is the old local header's, which may differ from the central one.
    std::uint64_t block_length = local_header_bytes + entry.name_length() + entry.extra_length();

    if (!platform::seek_stream(in, static_cast<std::int64_t>(entry.local_offset), SEEK_SET)) {
        return std::ferror(in) ? ReadFailure : UnexpectedEnd;
    }
    entry.local_offset = state.output_offset;

    block_length += entry.compressed_size + data_descriptor_length(entry);
    const std::uint64_t block_end =
        static_cast<std::uint64_t>(platform::stream_position(in)) + block_length;
    state.output_offset += block_length;

    if (int r = files::fcopy(in, out, block_length); r != Ok) return r;
    // fcopy stops quietly at the end of the old archive. A recorded size that runs
    // past it would leave the new offsets disagreeing with the bytes written, so a
    // short copy ends the run instead.
    if (static_cast<std::uint64_t>(platform::stream_position(in)) != block_end) {
        return std::ferror(in) ? ReadFailure : UnexpectedEnd;
    }
    return Ok;
}

}  // namespace tavro::archive
