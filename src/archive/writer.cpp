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
#include <string>

#include "archive/copy_run.h"
#include "base/errors.h"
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

constexpr std::size_t field16_max = 0xFFFF;

// A length as its 16-bit field holds it. The writers check the lengths first
// (lengths_fit): a wrapped length would make the archive unreadable.
std::uint16_t field16(std::size_t length) {
    return static_cast<std::uint16_t>(std::min(length, field16_max));
}

bool lengths_fit(std::size_t name, std::size_t extra, std::size_t comment) {
    return name <= field16_max && extra <= field16_max && comment <= field16_max;
}

bool central_lengths_fit(const ArchiveEntry& entry, std::size_t zip64_length) {
    return lengths_fit(entry.name_length(), zip64_length + entry.central_extra_length(),
                       entry.comment_length());
}

constexpr std::uint8_t zip64_holds_sizes_or_offset =
    zip64_holds_uncompressed | zip64_holds_compressed | zip64_holds_offset;

// The values the entry's central ZIP64 field carries, as zip64_holds_* bits. An entry
// being packed puts there exactly the values that the classic fields cannot hold. A
// copied one keeps the values its old field carried and adds its offset where the
// new one needs it; once it has a field, a 0xFFFFFFFF that stood for itself goes
// into the field too, since a reader then looks there for every escape.
std::uint8_t central_zip64_values(const ArchiveEntry& entry) {
    std::uint8_t values = 0;
    if (!fits_classic32(entry.local_offset)) values |= zip64_holds_offset;
    if ((entry.central_zip64 & zip64_as_read) == 0) {
        if (!fits_classic32(entry.uncompressed_size)) values |= zip64_holds_uncompressed;
        if (!fits_classic32(entry.compressed_size)) values |= zip64_holds_compressed;
        if (entry.disk_start >= escape16) values |= zip64_holds_disk;
        return values;
    }
    values |= entry.central_zip64 & static_cast<std::uint8_t>(~zip64_as_read);
    if (values != 0) {
        if (entry.uncompressed_size == escape32) values |= zip64_holds_uncompressed;
        if (entry.compressed_size == escape32) values |= zip64_holds_compressed;
        if (entry.disk_start == escape16) values |= zip64_holds_disk;
    }
    return values;
}

// The ZIP64 field of a central header holding these values, in the field's fixed
// order; empty when it holds none.
std::vector<std::uint8_t> central_zip64_field(const ArchiveEntry& entry, std::uint8_t values) {
    if (values == 0) return {};
    std::uint8_t field[extra_field::data + 3 * 8 + 4];
    std::size_t length = extra_field::data;
    const auto add = [&](std::uint8_t value_bit, std::uint64_t value) {
        if ((values & value_bit) == 0) return;
        put_u64le(field + length, value);
        length += 8;
    };
    add(zip64_holds_uncompressed, entry.uncompressed_size);
    add(zip64_holds_compressed, entry.compressed_size);
    add(zip64_holds_offset, entry.local_offset);
    if ((values & zip64_holds_disk) != 0) {
        put_u32le(field + length, entry.disk_start);
        length += 4;
    }
    put_u16le(field + extra_field::tag, zip64_extra_tag);
    put_u16le(field + extra_field::data_length,
              static_cast<std::uint16_t>(length - extra_field::data));
    return std::vector<std::uint8_t>(field, field + length);
}

std::vector<std::uint8_t> central_zip64_field(const ArchiveEntry& entry) {
    return central_zip64_field(entry, central_zip64_values(entry));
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

bool descriptor_sizes_wide(bool local_zip64, std::uint64_t compressed_size,
                           std::uint64_t uncompressed_size) {
    return local_zip64 || compressed_size > escape32 || uncompressed_size > escape32;
}

namespace {

bool entry_descriptor_sizes_wide(const ArchiveEntry& entry) {
    return descriptor_sizes_wide(entry.local_zip64, entry.compressed_size, entry.uncompressed_size);
}

}  // namespace

std::size_t data_descriptor_length(const ArchiveEntry& entry) {
    if ((entry.local_flags & flag_data_descriptor) == 0) return 0;
    return entry_descriptor_sizes_wide(entry) ? zip64_data_descriptor_bytes : data_descriptor_bytes;
}

std::size_t central_header_length(const ArchiveEntry& entry) {
    return entry.name_length() + central_length_but_name(entry, central_zip64_field(entry).size());
}

ZipError write_local_header(const ArchiveEntry& entry, std::FILE* out) {
    if (!lengths_fit(entry.name_length(), entry.extra_length(), 0)) return BadStructure;
    std::uint8_t header[local_header_bytes];
    put_u32le(header, local_header_signature);
    put_u16le(header + local_header_field::version_needed, entry.version_needed);
    put_u16le(header + local_header_field::flags, entry.local_flags);
    put_u16le(header + local_header_field::method, entry.method);
    put_u32le(header + local_header_field::dos_time, entry.dos_time);
    put_u32le(header + local_header_field::crc, entry.crc);
    put_u32le(header + local_header_field::compressed_size,
              entry.local_zip64 ? escape32 : classic32(entry.compressed_size));
    put_u32le(header + local_header_field::uncompressed_size,
              entry.local_zip64 ? escape32 : classic32(entry.uncompressed_size));
    put_u16le(header + local_header_field::name_length, field16(entry.name_length()));
    put_u16le(header + local_header_field::extra_length, field16(entry.extra_length()));
    std::fwrite(header, 1, sizeof header, out);

    if (!write_all(entry.stored_name.data(), entry.name_length(), out)) return TempFailure;
    if (entry.local_zip64 && entry.extra_length() >= zip64_local_field_bytes) {
        // The field that add_local_zip64_field put first, with the current sizes.
        std::uint8_t field[zip64_local_field_bytes];
        put_u16le(field + extra_field::tag, zip64_extra_tag);
        put_u16le(field + extra_field::data_length, zip64_local_field_bytes - extra_field::data);
        put_u64le(field + zip64_local_field::uncompressed_size, entry.uncompressed_size);
        put_u64le(field + zip64_local_field::compressed_size, entry.compressed_size);
        if (!write_all(field, sizeof field, out) ||
            !write_all(entry.extra.data() + sizeof field, entry.extra_length() - sizeof field,
                       out)) {
            return TempFailure;
        }
        return Ok;
    }
    return write_bytes(entry.extra, out) ? Ok : TempFailure;
}

void write_data_descriptor(const ArchiveEntry& entry, std::FILE* out) {
    std::uint8_t descriptor[zip64_data_descriptor_bytes];
    put_u32le(descriptor, data_descriptor_signature);
    put_u32le(descriptor + descriptor_field::crc, entry.crc);
    const bool wide = entry_descriptor_sizes_wide(entry);
    if (wide) {
        put_u64le(descriptor + descriptor_field::compressed_size, entry.compressed_size);
        put_u64le(descriptor + descriptor_field::wide_uncompressed_size, entry.uncompressed_size);
    } else {
        // Below the wide sizes every value fits 4 bytes, 0xFFFFFFFF included.
        put_u32le(descriptor + descriptor_field::compressed_size,
                  static_cast<std::uint32_t>(entry.compressed_size));
        put_u32le(descriptor + descriptor_field::uncompressed_size,
                  static_cast<std::uint32_t>(entry.uncompressed_size));
    }
    // A failed write stays in the stream's error indicator, which the run checks
    // before it closes the new archive.
    std::fwrite(descriptor, 1, wide ? zip64_data_descriptor_bytes : data_descriptor_bytes, out);
}

namespace {

// The fixed part of the entry's central header, whose ZIP64 field holds values and
// is zip64_length bytes long.
void put_central_fixed_part(const ArchiveEntry& entry, std::uint8_t values,
                            std::size_t zip64_length, std::uint8_t* header) {
    // An entry whose field gains sizes or an offset (an entry that an old archive had
    // below 4 GiB may need 64-bit values now) needs version 4.5; a field that only
    // carries a disk number changes nothing for extraction.
    const std::uint8_t had =
        (entry.central_zip64 & zip64_as_read) != 0 ? entry.central_zip64 : std::uint8_t{0};
    const bool gains_values = (values & ~had & zip64_holds_sizes_or_offset) != 0;
    const std::uint16_t version_needed =
        gains_values ? std::max(entry.version_needed, version_needed_zip64) : entry.version_needed;
    const auto classic = [values](std::uint8_t value_bit, std::uint64_t value) {
        return (values & value_bit) != 0 ? escape32 : static_cast<std::uint32_t>(value);
    };
    put_u32le(header, central_header_signature);
    put_u16le(header + central_header_field::version_made_by, entry.version_made_by);
    put_u16le(header + central_header_field::version_needed, version_needed);
    put_u16le(header + central_header_field::flags, entry.flags);
    put_u16le(header + central_header_field::method, entry.method);
    put_u32le(header + central_header_field::dos_time, entry.dos_time);
    put_u32le(header + central_header_field::crc, entry.crc);
    put_u32le(header + central_header_field::compressed_size,
              classic(zip64_holds_compressed, entry.compressed_size));
    put_u32le(header + central_header_field::uncompressed_size,
              classic(zip64_holds_uncompressed, entry.uncompressed_size));
    put_u16le(header + central_header_field::name_length, field16(entry.name_length()));
    put_u16le(header + central_header_field::extra_length,
              field16(zip64_length + entry.central_extra_length()));
    put_u16le(header + central_header_field::comment_length, field16(entry.comment_length()));
    put_u16le(
        header + central_header_field::disk_start,
        (values & zip64_holds_disk) != 0 ? escape16 : static_cast<std::uint16_t>(entry.disk_start));
    put_u16le(header + central_header_field::internal_attributes, entry.internal_attributes);
    put_u32le(header + central_header_field::external_attributes, entry.external_attributes);
    put_u32le(header + central_header_field::local_offset,
              classic(zip64_holds_offset, entry.local_offset));
}

template <class Bytes>
std::uint8_t* put_bytes(const Bytes& bytes, std::uint8_t* at) {
    if (bytes.size() != 0) std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
}

}  // namespace

ZipError write_central_header(const ArchiveEntry& entry, std::FILE* out) {
    const std::uint8_t values = central_zip64_values(entry);
    const std::vector<std::uint8_t> zip64 = central_zip64_field(entry, values);
    if (!central_lengths_fit(entry, zip64.size())) return BadStructure;
    std::uint8_t header[central_header_bytes];
    put_central_fixed_part(entry, values, zip64.size(), header);
    std::fwrite(header, 1, sizeof header, out);

    if (!write_all(entry.stored_name.data(), entry.name_length(), out) ||
        !write_bytes(zip64, out) || !write_bytes(entry.central_extra, out) ||
        !write_bytes(entry.comment, out)) {
        return TempFailure;
    }
    return Ok;
}

void keep_central_header(const ArchiveEntry& entry, CentralRecords& records) {
    const std::uint8_t values = central_zip64_values(entry);
    const std::vector<std::uint8_t> zip64 = central_zip64_field(entry, values);
    // A new entry's name and fields are the run's own, far below the limits.
    if (!central_lengths_fit(entry, zip64.size())) fail_logic("central header fields too long");
    std::uint8_t* const record =
        records.append(entry.stored_name, central_length_but_name(entry, zip64.size()));
    put_central_fixed_part(entry, values, zip64.size(), record);
    std::uint8_t* at = put_bytes(zip64, record + central_header_bytes);
    at = put_bytes(entry.central_extra, at);
    put_bytes(entry.comment, at);
}

ZipError write_end_record(std::size_t count, std::uint32_t central_size,
                          std::uint32_t central_offset, const std::vector<std::uint8_t>& comment,
                          std::FILE* out) {
    if (!lengths_fit(0, 0, comment.size())) return BadStructure;
    std::uint8_t record[end_record_bytes];
    put_u32le(record, end_record_signature);
    put_u16le(record + end_record_field::this_disk, 0);
    put_u16le(record + end_record_field::central_disk, 0);
    // Both counts are 16 bits wide; an archive with 65535 entries or more has a
    // ZIP64 end record, and its caller passes 0xFFFF here.
    put_u16le(record + end_record_field::entries_on_disk, field16(count));
    put_u16le(record + end_record_field::total_entries, field16(count));
    put_u32le(record + end_record_field::central_size, central_size);
    put_u32le(record + end_record_field::central_offset, central_offset);
    put_u16le(record + end_record_field::comment_length, field16(comment.size()));
    std::fwrite(record, 1, sizeof record, out);

    return write_bytes(comment, out) ? Ok : TempFailure;
}

void write_zip64_end_records(std::uint64_t count, std::uint64_t central_size,
                             std::uint64_t central_offset, std::FILE* out) {
    std::uint8_t records[zip64_end_record_bytes + zip64_locator_bytes];
    std::uint8_t* end = records;
    put_u32le(end, zip64_end_record_signature);
    put_u64le(end + zip64_end_field::rest_size,
              zip64_end_record_bytes - zip64_end_field::version_made_by);
    put_u16le(end + zip64_end_field::version_made_by, version_needed_zip64);  // 4.5, MS-DOS
    put_u16le(end + zip64_end_field::version_needed, version_needed_zip64);
    put_u32le(end + zip64_end_field::this_disk, 0);
    put_u32le(end + zip64_end_field::central_disk, 0);
    put_u64le(end + zip64_end_field::entries_on_disk, count);
    put_u64le(end + zip64_end_field::total_entries, count);
    put_u64le(end + zip64_end_field::central_size, central_size);
    put_u64le(end + zip64_end_field::central_offset, central_offset);

    std::uint8_t* locator = records + zip64_end_record_bytes;
    put_u32le(locator, zip64_locator_signature);
    put_u32le(locator + zip64_locator_field::zip64_end_disk, 0);
    put_u64le(locator + zip64_locator_field::zip64_end_offset, central_offset + central_size);
    put_u32le(locator + zip64_locator_field::total_disks, 1);
    std::fwrite(records, 1, sizeof records, out);
}

Result check_central_headers(const ArchiveState& state, RunEnding& ending) {
    for (const auto& entry : state.entries) {
        if (central_lengths_fit(*entry, central_zip64_field(*entry).size())) continue;
        platform::set_last_error_file_too_big();
        return end_run(ending, WriteFailure,
                       std::string(entry->lookup_name) +
                           ": extra field past 65535 bytes with its ZIP64 field, too large for "
                           "a zip entry");
    }
    return Ok;
}

ZipError write_central_directory(ArchiveState& state, std::FILE* out) {
    const std::uint64_t central_offset = state.output_offset;
    for (const auto& entry : state.entries) {
        if (ZipError r = write_central_header(*entry, out); r != Ok) return r;
        state.output_offset += central_header_length(*entry);
    }
    if (!state.new_records.write_to(out)) return TempFailure;
    state.output_offset += state.new_records.byte_count();
    const std::size_t count = state.entry_count();
    if (count == 0) warn("zip file empty", "");
    const std::uint64_t central_size = state.output_offset - central_offset;
    // Below 65535 entries, the classic record says the count: an archive within the
    // classic limits stays exactly what it was before ZIP64. A count of exactly
    // 65535 is the escape itself, which readers take as "look for the ZIP64 record",
    // and is written as one.
    const bool count_fits = count < escape16;
    if (!count_fits || !fits_classic32(central_size) || !fits_classic32(central_offset)) {
        write_zip64_end_records(count, central_size, central_offset, out);
    }
    return write_end_record(count_fits ? count : escape16, classic32(central_size),
                            classic32(central_offset), state.comment, out);
}

ZipError copy_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* in, std::FILE* out) {
    CopyRun run;
    gather_entry(state, run, entry);
    const ArchiveEntry* failed = nullptr;
    return copy_gathered(state, run, in, out, &failed);
}

}  // namespace tavro::archive
