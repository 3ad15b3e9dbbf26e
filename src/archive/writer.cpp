// The records of the new archive, and the block copy of an unchanged old entry.
//
// Each record's fixed part is built in a byte array and handed to the stream in
// one write; a failure there shows in the stream's error indicator, which the
// packer and the driver test. The name, extra field and comment behind it are
// checked: a short write of any of them is a TempFailure.
#include "archive/writer.h"

#include <cstdio>

#include "base/errors.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

bool write_all(const void* data, std::size_t size, std::FILE* out) {
    return size == 0 || std::fwrite(data, 1, size, out) == size;
}

bool write_bytes(const std::vector<std::uint8_t>& bytes, std::FILE* out) {
    return write_all(bytes.data(), bytes.size(), out);
}

// The length fields are 16 bits wide; no name, extra field or comment of the
// system's own inputs comes near that.
std::uint16_t low16(std::size_t length) {
    return static_cast<std::uint16_t>(length);
}

}  // namespace

void check_archive_size(std::uint64_t offset) {
    if (offset <= zip_offset_limit) return;
    platform::set_last_error_file_too_big();
    fatal(WriteFailure, "zip file would pass 4 GiB");
}

int write_local_header(const ArchiveEntry& entry, std::FILE* out) {
    std::uint8_t header[local_header_bytes];
    put_u32le(header + 0, local_header_signature);
    put_u16le(header + 4, entry.version_needed);
    put_u16le(header + 6, entry.local_flags);
    put_u16le(header + 8, entry.method);
    put_u32le(header + 10, entry.dos_time);  // time, then date
    put_u32le(header + 14, entry.crc);
    put_u32le(header + 18, entry.compressed_size);
    put_u32le(header + 22, entry.uncompressed_size);
    put_u16le(header + 26, low16(entry.name_length()));
    put_u16le(header + 28, low16(entry.extra_length()));
    std::fwrite(header, 1, sizeof header, out);

    if (!write_all(entry.stored_name.data(), entry.name_length(), out) ||
        !write_bytes(entry.extra, out)) {
        return TempFailure;
    }
    return Ok;
}

int write_data_descriptor(const ArchiveEntry& entry, std::FILE* out) {
    std::uint8_t descriptor[data_descriptor_bytes];
    put_u32le(descriptor + 0, data_descriptor_signature);
    put_u32le(descriptor + 4, entry.crc);
    put_u32le(descriptor + 8, entry.compressed_size);
    put_u32le(descriptor + 12, entry.uncompressed_size);
    std::fwrite(descriptor, 1, sizeof descriptor, out);
    return Ok;
}

int write_central_header(const ArchiveEntry& entry, std::FILE* out) {
    std::uint8_t header[central_header_bytes];
    put_u32le(header + 0, central_header_signature);
    put_u16le(header + 4, entry.version_made_by);
    put_u16le(header + 6, entry.version_needed);
    put_u16le(header + 8, entry.flags);
    put_u16le(header + 10, entry.method);
    put_u32le(header + 12, entry.dos_time);  // time, then date
    put_u32le(header + 16, entry.crc);
    put_u32le(header + 20, entry.compressed_size);
    put_u32le(header + 24, entry.uncompressed_size);
    put_u16le(header + 28, low16(entry.name_length()));
    put_u16le(header + 30, low16(entry.central_extra_length()));
    put_u16le(header + 32, low16(entry.comment_length()));
    put_u16le(header + 34, entry.disk_start);
    put_u16le(header + 36, entry.internal_attributes);
    put_u32le(header + 38, entry.external_attributes);
    put_u32le(header + 42, entry.local_offset);
    std::fwrite(header, 1, sizeof header, out);

    if (!write_all(entry.stored_name.data(), entry.name_length(), out) ||
        !write_bytes(entry.central_extra, out) || !write_bytes(entry.comment, out)) {
        return TempFailure;
    }
    return Ok;
}

int write_end_record(std::size_t count, std::uint32_t central_size, std::uint32_t central_offset,
                     const std::vector<std::uint8_t>& comment, std::FILE* out) {
    std::uint8_t record[end_record_bytes];
    put_u32le(record + 0, end_record_signature);
    put_u16le(record + 4, 0);  // this disk
    put_u16le(record + 6, 0);  // disk of the central directory
    // Both counts are 16 bits wide and hold the count modulo 65536; the central
    // directory itself lists every entry.
    put_u16le(record + 8, static_cast<std::uint16_t>(count));
    put_u16le(record + 10, static_cast<std::uint16_t>(count));
    put_u32le(record + 12, central_size);
    put_u32le(record + 16, central_offset);
    put_u16le(record + 20, low16(comment.size()));
    std::fwrite(record, 1, sizeof record, out);

    return write_bytes(comment, out) ? Ok : TempFailure;
}

int write_central_directory(ArchiveState& state, std::FILE* out) {
    const std::uint64_t central_offset = state.output_offset;
    check_archive_size(central_offset);
    std::size_t count = 0;
    for (const auto& entry : state.entries) {
        if (int r = write_central_header(*entry, out); r != Ok) return r;
        state.output_offset += central_header_bytes + entry->name_length() +
                               entry->central_extra_length() + entry->comment_length();
        ++count;
    }
    check_archive_size(state.output_offset);
    if (count == 0) warn("zip file empty", "");
    return write_end_record(count, static_cast<std::uint32_t>(state.output_offset - central_offset),
                            static_cast<std::uint32_t>(central_offset), state.comment, out);
}

int copy_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* in, std::FILE* out) {
    // extra_length is the old local header's, which may differ from the central one.
    std::uint64_t block_length = local_header_bytes + entry.name_length() + entry.extra_length();

    if (std::fseek(in, static_cast<long>(entry.local_offset), SEEK_SET) != 0) {
        return std::ferror(in) ? ReadFailure : UnexpectedEnd;
    }
    check_archive_size(state.output_offset);
    entry.local_offset = static_cast<std::uint32_t>(state.output_offset);

    block_length += entry.compressed_size;
    if (entry.local_flags & flag_data_descriptor) block_length += data_descriptor_bytes;
    const long block_end = std::ftell(in) + static_cast<long>(block_length);
    state.output_offset += block_length;
    check_archive_size(state.output_offset);

    if (int r = files::fcopy(in, out, block_length); r != Ok) return r;
    // fcopy stops quietly at the end of the old archive. A recorded size that runs
    // past it would leave the new offsets disagreeing with the bytes written, so a
    // short copy ends the run instead.
    if (std::ftell(in) != block_end) return std::ferror(in) ? ReadFailure : UnexpectedEnd;
    return Ok;
}

}  // namespace tavro::archive
