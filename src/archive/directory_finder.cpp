// Finding the central directory: the end record, the ZIP64 locator and end record.
#include "archive/directory_finder.h"

#include <cstring>

#include "archive/byte_cursor.h"
#include "archive/records.h"
#include "archive/stream_reads.h"
#include "base/errors.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

// The end record is searched in blocks of this size; a normal archive, whose end
// record lies in its last block, costs one read.
constexpr std::size_t search_block_bytes = 4096;
// Bytes of the block above that are put behind each block, so that a signature
// straddling two blocks is still seen whole.
constexpr std::size_t carried_bytes = signature_bytes - 1;

// Tests every position from the last of length bytes down to the first; the three
// bytes behind the block must already be in place.
bool find_in_block(const std::uint8_t* block, std::size_t length, std::size_t* hit) {
    for (std::size_t i = length; i-- > 0;) {
        if (get_u32le(block + i) == end_record_signature) {
            *hit = i;
            return true;
        }
    }
    return false;
}

// The fields of the classic end record.
struct EndRecord {
    std::uint16_t this_disk = 0;
    std::uint16_t central_disk = 0;
    std::uint16_t entries_on_disk = 0;
    std::uint16_t total_entries = 0;
    std::uint32_t central_size = 0;
    std::uint32_t central_offset = 0;
    std::size_t comment_length = 0;
};
EndRecord parse_end_record(const std::uint8_t* record) {
    ByteCursor fields(record, end_record_bytes, end_record_field::this_disk);
    EndRecord end;
    end.this_disk = fields.u16();
    end.central_disk = fields.u16();
    end.entries_on_disk = fields.u16();
    end.total_entries = fields.u16();
    end.central_size = fields.u32();
    end.central_offset = fields.u32();
    end.comment_length = fields.u16();
    return end;
}

// The values of a ZIP64 end record, found through its locator.
struct Zip64End {
    bool found = false;
    std::uint64_t offset = 0;  // of the record in the file
    std::uint64_t entries = 0;
    std::uint64_t central_size = 0;
    bool disks_differ = false;
};

// Reads a ZIP64 end record candidate at `at`, which must end where the locator
// begins; true when it is one.
bool read_zip64_end_at(std::FILE* file, std::uint64_t at, std::uint64_t locator_offset,
                       Zip64End* zip64) {
    std::uint8_t record[zip64_end_record_bytes];
    if (at > locator_offset || locator_offset - at < sizeof record) return false;
    if (!seek_to(file, at) || !read_exact(file, record, sizeof record)) return false;
    ByteCursor fields(record, sizeof record);
    if (fields.u32() != zip64_end_record_signature) return false;
    // "Size of the rest" may count extensible data behind the fixed fields.
    if (fields.u64() != locator_offset - at - zip64_end_field::version_made_by) return false;
    fields.skip(4);  // the versions made by and needed
    const std::uint32_t this_disk = fields.u32();
    const std::uint32_t central_disk = fields.u32();
    const std::uint64_t entries_on_disk = fields.u64();
    zip64->found = true;
    zip64->offset = at;
    zip64->entries = fields.u64();
    zip64->central_size = fields.u64();
    zip64->disks_differ = this_disk != 0 || central_disk != 0 || entries_on_disk != zip64->entries;
    return true;
}

// Looks for the ZIP64 locator right before the end record and for the ZIP64 end
// record right before the locator. The locator's offset counts from the start of
// the file, which a preamble added later shifts, so the record is looked for first
// where it ends at the locator, then at the offset the locator names. Finding none
// leaves zip64->found false: the classic record's values hold. Ok or a read failure.
ZipError find_zip64_end(std::FILE* file, std::uint64_t end_offset, Zip64End* zip64) {
    if (end_offset < zip64_locator_bytes + zip64_end_record_bytes) return Ok;
    const std::uint64_t locator_offset = end_offset - zip64_locator_bytes;
    std::uint8_t locator[zip64_locator_bytes];
    if (!seek_to(file, locator_offset) || !read_exact(file, locator, sizeof locator)) {
        return read_failure(file);
    }
    ByteCursor fields(locator, sizeof locator);
    if (fields.u32() != zip64_locator_signature) return Ok;
    fields.skip(4);  // the disk of the ZIP64 end record
    const std::uint64_t named_offset = fields.u64();
    if (read_zip64_end_at(file, locator_offset - zip64_end_record_bytes, locator_offset, zip64)) {
        return Ok;
    }
    read_zip64_end_at(file, named_offset, locator_offset, zip64);
    return std::ferror(file) ? ReadFailure : Ok;
}

// The end record's fields and comment, from the stream standing behind its
// signature.
ZipError read_end_record(std::FILE* file, std::vector<std::uint8_t>* comment, EndRecord* end) {
    std::uint8_t record[end_record_bytes];
    if (!read_exact(file, record + signature_bytes, sizeof record - signature_bytes)) {
        return read_failure(file);
    }
    *end = parse_end_record(record);
    comment->resize(end->comment_length);
    if (!read_exact(file, comment->data(), end->comment_length)) {
        comment->clear();
        return read_failure(file);
    }
    return Ok;
}

}  // namespace

ZipError find_directory(std::FILE* file, std::vector<std::uint8_t>* comment,
                        FoundDirectory* found) {
    if (!platform::seek_stream(file, 0, SEEK_END)) return read_failure(file);
    const std::int64_t file_size = platform::stream_position(file);
    if (file_size < 0) return read_failure(file);

    std::uint64_t end_offset = 0;
    if (!locate_end_record(file, &end_offset)) {
        // A read that failed found no signature, but says nothing of the archive.
        if (std::ferror(file)) return ReadFailure;
        warn("missing end signature--probably not a zip file (did you", "");
        warn("remember to use binary mode when you transferred it?)", "");
        return BadStructure;
    }
    EndRecord end;
    if (ZipError r = read_end_record(file, comment, &end); r != Ok) return r;

    // A directory that the classic record places right before itself leaves no room
    // for ZIP64 records: bytes there that look like them (a preamble's or a comment's)
    // are not taken for them. Such an archive is what the writer makes without ZIP64.
    Zip64End zip64;
    if (std::uint64_t{end.central_offset} + end.central_size != end_offset) {
        if (ZipError r = find_zip64_end(file, end_offset, &zip64); r != Ok) return r;
    }
    const bool disks_differ = zip64.found ? zip64.disks_differ
                                          : end.this_disk != 0 || end.central_disk != 0 ||
                                                end.entries_on_disk != end.total_entries;
    if (disks_differ) warn("multiple disk information ignored", "");
    const std::uint64_t central_end = zip64.found ? zip64.offset : end_offset;
    const std::uint64_t central_size = zip64.found ? zip64.central_size : end.central_size;

    // A size larger than the directory's end gives a position before the file, which
    // the seek refuses.
    const std::int64_t central_start =
        central_size > central_end ? -1 : static_cast<std::int64_t>(central_end - central_size);
    if (!platform::seek_stream(file, central_start, SEEK_SET)) {
        print_system_error("fseek");
        return BadStructure;
    }
    found->bounds = CentralBounds{static_cast<std::uint64_t>(central_start), central_end,
                                  static_cast<std::uint64_t>(file_size)};
    found->zip64 = zip64.found;
    found->counted_entries = zip64.found ? zip64.entries : end.total_entries;
    return Ok;
}

bool locate_end_record(std::FILE* archive, std::uint64_t* offset) {
    std::uint8_t buffer[search_block_bytes + carried_bytes + 1] = {};
    std::uint8_t carried[carried_bytes] = {};
    std::uint64_t head_length = search_block_bytes;
    std::size_t hit = 0;
    bool found = false;

    if (platform::seek_stream(archive, -static_cast<std::int64_t>(search_block_bytes), SEEK_END)) {
        // Full blocks from the end down; what is left below them is the head.
        head_length =
            static_cast<std::uint64_t>(platform::stream_position(archive)) + search_block_bytes;
        while (!found && head_length >= search_block_bytes) {
            head_length -= search_block_bytes;
            if (!read_exact(archive, buffer, search_block_bytes)) return false;
            std::memcpy(buffer + search_block_bytes, carried, carried_bytes);
            found = find_in_block(buffer, search_block_bytes, &hit);
            if (found) break;
            std::memcpy(carried, buffer, carried_bytes);
            // A failure here only happens below the first block, where the head
            // search takes over with a position of its own.
            platform::seek_stream(archive, -2 * static_cast<std::int64_t>(search_block_bytes),
                                  SEEK_CUR);
        }
    }
    if (!found && head_length != 0) {
        if (!platform::seek_stream(archive, 0, SEEK_SET)) return false;
        const std::size_t length =
            std::fread(buffer, 1, static_cast<std::size_t>(head_length), archive);
        std::memcpy(buffer + length, carried, carried_bytes);
        found = find_in_block(buffer, length, &hit);
        head_length = 0;
    }
    if (!found) return false;

    *offset = head_length + hit;
    return seek_to(archive, *offset + signature_bytes);
}

}  // namespace tavro::archive
