// Reading an existing archive: the end record is found by a backward search, the
// central directory gives the list of entries, and every local header must agree
// with its central header before the archive is accepted.
#include "archive/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/entry_index.h"
#include "archive/writer.h"
#include "base/errors.h"
#include "files/names.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

// The end record is searched in blocks of this size; a normal archive, whose end
// record lies in its last block, costs one read.
constexpr std::size_t search_block_bytes = 4096;
// Bytes of the block above that are put behind each block, so that a signature
// straddling two blocks is still seen whole.
constexpr std::size_t carried_bytes = signature_bytes - 1;

// The span of a local header compared with its central header: version needed,
// flags, method, time, date, CRC and both sizes. The warnings count its bytes
// from version needed.
constexpr std::size_t compared_from = local_header_field::version_needed;
constexpr std::size_t compared_field_bytes = local_header_field::name_length - compared_from;
static_assert(compared_field_bytes == 22);
// Bits 13 to 15 of the flags are left out of that comparison; they sit in the
// flags' high byte.
constexpr std::size_t flags_high_byte = local_header_field::flags + 1;
constexpr std::uint8_t flags_high_kept_bits = 0x1F;

bool read_exact(std::FILE* file, void* buffer, std::size_t size) {
    return size == 0 || std::fread(buffer, 1, size, file) == size;
}

// A read that came up short is a damaged stream when the stream says so, else an
// archive that ends too early.
int read_failure(std::FILE* file) {
    return std::ferror(file) ? ReadFailure : UnexpectedEnd;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
    return platform::seek_stream(file, static_cast<std::int64_t>(offset), SEEK_SET);
}

// The data of the extra field with this tag inside an extra block, or none. A
// field whose length runs past the block ends the walk: what follows is not read.
struct ExtraField {
    std::size_t at = 0;  // where its header starts in the block
    std::size_t data_length = 0;
    bool found = false;
};
ExtraField find_extra_field(const ByteField& block, std::uint16_t tag, std::size_t from = 0) {
    ExtraField field;
    for (std::size_t at = from; at + extra_field::data <= block.size();) {
        const std::size_t length = get_u16le(&block[at + extra_field::data_length]);
        if (at + extra_field::data + length > block.size()) break;
        if (get_u16le(&block[at + extra_field::tag]) == tag) return ExtraField{at, length, true};
        at += extra_field::data + length;
    }
    return field;
}

// Takes the 64-bit values of a ZIP64 field for the classic fields that hold the
// escape, in the field's order, and then, with a disk number, its 4 bytes. Values
// whose classic field holds a real value are left alone, and without a field the
// classic values stay. False when the field is too short for what it must carry.
bool take_zip64_values(const ByteField& block, const ExtraField& field,
                       std::initializer_list<std::uint64_t*> values,
                       std::uint32_t* disk_start = nullptr) {
    if (!field.found) return true;
    const std::uint8_t* data = block.data() + field.at + extra_field::data;
    std::size_t used = 0;
    for (std::uint64_t* value : values) {
        if (*value != escape32) continue;
        if (used + 8 > field.data_length) return false;
        *value = get_u64le(data + used);
        used += 8;
    }
    if (disk_start != nullptr && *disk_start == escape16) {
        if (used + 4 > field.data_length) return false;
        *disk_start = get_u32le(data + used);
    }
    return true;
}

bool is_end_signature(const std::uint8_t* p) {
    return get_u32le(p) == end_record_signature;
}

// Tests every position from the last of length bytes down to the first; the three
// bytes behind the block must already be in place.
bool find_in_block(const std::uint8_t* block, std::size_t length, std::size_t* hit) {
    for (std::size_t i = length; i-- > 0;) {
        if (is_end_signature(block + i)) {
            *hit = i;
            return true;
        }
    }
    return false;
}

// The compared fields as the central header holds them, where a local header
// holds them.
std::array<std::uint8_t, local_header_bytes> central_compared_fields(const ArchiveEntry& entry) {
    std::array<std::uint8_t, local_header_bytes> fields{};
    std::uint8_t* const header = fields.data();
    put_u16le(header + local_header_field::version_needed, entry.version_needed);
    put_u16le(header + local_header_field::flags, entry.flags);
    put_u16le(header + local_header_field::method, entry.method);
    put_u32le(header + local_header_field::dos_time, entry.dos_time);
    put_u32le(header + local_header_field::crc, entry.crc);
    put_u32le(header + local_header_field::compressed_size, classic32(entry.compressed_size));
    put_u32le(header + local_header_field::uncompressed_size, classic32(entry.uncompressed_size));
    return fields;
}

// Where the central directory lies: from its start, computed from the end record,
// up to the end record's own offset. Nothing of an entry may reach past its part.
// The end record is the classic one, or the ZIP64 end record where there is one. No
// offset is followed to or past the file's size.
struct CentralBounds {
    std::uint64_t start = 0;
    std::uint64_t end_record = 0;
    std::uint64_t file_size = 0;
};

// Reads one central header after its signature, which stands at *position; appends
// the entry and moves *position behind the record. Returns 0 or a result code.
int read_central_header(ArchiveState& state, std::FILE* file, const CentralBounds& bounds,
                        std::uint64_t* position, std::uint64_t* preamble) {
    const std::string entry_number = std::to_string(state.entries.size() + 1);
    // A record reaching into the end record would read the end record as its own
    // fields, and the copy would write it into the new central directory.
    const auto overlaps_end_record = [&](std::uint64_t record_length) {
        if (*position + record_length <= bounds.end_record) return false;
        warn("central header runs into the end record for entry #", entry_number);
        return true;
    };
    if (overlaps_end_record(central_header_bytes)) return BadStructure;
    // The signature is read already; the header's other bytes go behind its place.
    std::uint8_t header[central_header_bytes];
    if (!read_exact(file, header + signature_bytes, sizeof header - signature_bytes)) {
        return read_failure(file);
    }

    auto entry = std::make_unique<ArchiveEntry>();
    entry->version_made_by = get_u16le(header + central_header_field::version_made_by);
    entry->version_needed = get_u16le(header + central_header_field::version_needed);
    entry->flags = get_u16le(header + central_header_field::flags);
    entry->method = get_u16le(header + central_header_field::method);
    entry->dos_time = get_u32le(header + central_header_field::dos_time);
    entry->crc = get_u32le(header + central_header_field::crc);
    entry->compressed_size = get_u32le(header + central_header_field::compressed_size);
    entry->uncompressed_size = get_u32le(header + central_header_field::uncompressed_size);
    const std::size_t name_length = get_u16le(header + central_header_field::name_length);
    const std::size_t extra_length = get_u16le(header + central_header_field::extra_length);
    const std::size_t comment_length = get_u16le(header + central_header_field::comment_length);
    entry->disk_start = get_u16le(header + central_header_field::disk_start);
    entry->internal_attributes = get_u16le(header + central_header_field::internal_attributes);
    entry->external_attributes = get_u32le(header + central_header_field::external_attributes);
    entry->local_offset = get_u32le(header + central_header_field::local_offset);
    entry->dos_flag = (entry->version_made_by >> 8) == 0;

    if (name_length == 0) {
        warn("zero-length name for entry #", entry_number);
        return BadStructure;
    }
    const std::uint64_t record_length =
        central_header_bytes + name_length + extra_length + comment_length;
    if (overlaps_end_record(record_length)) return BadStructure;
    *position += record_length;

    std::string name(name_length, '\0');
    entry->central_extra.resize(extra_length);
    entry->comment.resize(comment_length);
    if (!read_exact(file, name.data(), name_length) ||
        !read_exact(file, entry->central_extra.data(), extra_length) ||
        !read_exact(file, entry->comment.data(), comment_length)) {
        return read_failure(file);
    }
    entry->stored_name = NameText(name);

    // The ZIP64 field's values replace the escapes; the field itself is dropped, since
    // the writer makes a new one for the entry's new place, with the values that this
    // one carried. Without a field an escape stands for itself. Of two fields neither
    // can be told to be the one that holds.
    const ExtraField zip64 = find_extra_field(entry->central_extra, zip64_extra_tag);
    if (zip64.found && find_extra_field(entry->central_extra, zip64_extra_tag,
                                        zip64.at + extra_field::data + zip64.data_length)
                           .found) {
        warn("more than one ZIP64 extra field for ", entry->stored_name);
        return BadStructure;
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
        warn("ZIP64 extra field too short for ", entry->stored_name);
        return BadStructure;
    }
    if (zip64.found) {
        const auto begin = entry->central_extra.begin() + static_cast<std::ptrdiff_t>(zip64.at);
        entry->central_extra.erase(
            begin, begin + static_cast<std::ptrdiff_t>(extra_field::data + zip64.data_length));
    }

    if (entry->local_offset < *preamble) *preamble = entry->local_offset;
    state.entries.push_back(std::move(entry));
    return Ok;
}

// Warns about every byte in which the local and central fields differ, the first
// time with the entry's name; offsets count from version needed. True when any did.
bool report_differences(const ArchiveEntry& entry, const std::uint8_t* local,
                        const std::uint8_t* central, unsigned first, unsigned count) {
    bool differed = false;
    for (unsigned i = first; i < first + count; ++i) {
        if (local[i] == central[i]) continue;
        if (!differed) warn("local and central headers differ for ", entry.stored_name);
        differed = true;
        char line[64];
        std::snprintf(line, sizeof line, " offset %u--local = %02x, central = %02x", i, local[i],
                      central[i]);
        warn(line, "");
    }
    return differed;
}

// report_differences, and for sizes past 32 bits, which the compared bytes show as
// the escape alike, the warning alone when only their 64-bit values differ.
bool differs(const ArchiveEntry& entry, const std::uint8_t* local, const std::uint8_t* central,
             unsigned first, unsigned count, bool wide_values_differ) {
    if (report_differences(entry, local, central, first, count)) return true;
    if (wide_values_differ) warn("local and central headers differ for ", entry.stored_name);
    return wide_values_differ;
}

// Checks one entry against its local header and completes it from there; *block_end
// is where its local header, data and descriptor end, the span the copy takes.
int check_local_header(ArchiveEntry& entry, std::FILE* file, const CentralBounds& bounds,
                       std::uint64_t* block_end) {
    std::uint8_t local[local_header_bytes];
    // An offset past the file's end finds no bytes, wherever it points.
    if (entry.local_offset >= bounds.file_size) return UnexpectedEnd;
    if (!seek_to(file, entry.local_offset) || !read_exact(file, local, signature_bytes)) {
        return read_failure(file);
    }
    if (get_u32le(local) != local_header_signature) {
        warn("local header not found for ", entry.stored_name);
        return BadStructure;
    }

    if (!read_exact(file, local + signature_bytes, sizeof local - signature_bytes)) {
        return read_failure(file);
    }
    entry.local_flags = get_u16le(local + local_header_field::flags);
    const std::size_t local_name_length = get_u16le(local + local_header_field::name_length);
    const std::size_t local_extra_length = get_u16le(local + local_header_field::extra_length);

    if (local_name_length != entry.name_length()) {
        warn("name lengths in local and central differ for ", entry.stored_name);
        return BadStructure;
    }
    std::string local_name(local_name_length, '\0');
    if (!read_exact(file, local_name.data(), local_name_length)) return read_failure(file);
    if (local_name != entry.stored_name) {
        warn("names in local and central differ for ", entry.stored_name);
        return BadStructure;
    }

    // The local extra may differ from the central one; it is kept for the copy.
    entry.extra.resize(local_extra_length);
    if (!read_exact(file, entry.extra.data(), local_extra_length)) return read_failure(file);

    // A local ZIP64 field holds the sizes whose classic fields hold the escape; the
    // compared bytes take the values as the central header would hold them.
    const ExtraField zip64 = find_extra_field(entry.extra, zip64_extra_tag);
    entry.local_zip64 = zip64.found;
    std::uint64_t local_uncompressed = get_u32le(local + local_header_field::uncompressed_size);
    std::uint64_t local_compressed = get_u32le(local + local_header_field::compressed_size);
    if (!take_zip64_values(entry.extra, zip64, {&local_uncompressed, &local_compressed})) {
        warn("ZIP64 extra field too short for ", entry.stored_name);
        return BadStructure;
    }
    put_u32le(local + local_header_field::compressed_size, classic32(local_compressed));
    put_u32le(local + local_header_field::uncompressed_size, classic32(local_uncompressed));

    auto central = central_compared_fields(entry);
    const bool has_descriptor = (entry.local_flags & flag_data_descriptor) != 0;
    // With a descriptor the local header may leave its compressed size 0; any other
    // value must be the central one, since the copy takes the central size to find
    // the descriptor's end.
    constexpr unsigned compressed_size_at = local_header_field::compressed_size - compared_from;
    if (has_descriptor && local_compressed != 0 &&
        differs(entry, local + compared_from, central.data() + compared_from, compressed_size_at, 4,
                local_compressed != entry.compressed_size)) {
        return BadStructure;
    }

    const std::uint64_t data_offset =
        entry.local_offset + local_header_bytes + local_name_length + local_extra_length;
    const std::size_t descriptor_length = data_descriptor_length(entry);
    // Compared without a sum that a 64-bit size from a hostile field could wrap.
    const std::uint64_t room = data_offset <= bounds.start ? bounds.start - data_offset : 0;
    if (data_offset > bounds.start || entry.compressed_size > room ||
        descriptor_length > room - entry.compressed_size) {
        warn("local data runs into the central directory for ", entry.stored_name);
        return BadStructure;
    }
    *block_end = data_offset + entry.compressed_size + descriptor_length;

    if (has_descriptor) {
        std::uint8_t descriptor[zip64_data_descriptor_bytes];
        if (!seek_to(file, data_offset + entry.compressed_size) ||
            !read_exact(file, descriptor, descriptor_length)) {
            return read_failure(file);
        }
        if (get_u32le(descriptor) != data_descriptor_signature) {
            warn("extended local header not found for ", entry.stored_name);
            return BadStructure;
        }
        // The descriptor's CRC and sizes stand in for the local header's.
        std::memcpy(local + local_header_field::crc, descriptor + descriptor_field::crc, 4);
        const std::uint8_t* const compressed = descriptor + descriptor_field::compressed_size;
        const bool wide = descriptor_length == zip64_data_descriptor_bytes;
        local_compressed = wide ? get_u64le(compressed) : get_u32le(compressed);
        local_uncompressed = wide ? get_u64le(descriptor + descriptor_field::wide_uncompressed_size)
                                  : get_u32le(descriptor + descriptor_field::uncompressed_size);
    }
    put_u32le(local + local_header_field::compressed_size, classic32(local_compressed));
    put_u32le(local + local_header_field::uncompressed_size, classic32(local_uncompressed));
    // The ZIP64 field of the central header alone asks for version 4.5, so a local
    // header may name a lower version than a central one of 4.5 or more.
    if (entry.version_needed >= version_needed_zip64 &&
        get_u16le(local + local_header_field::version_needed) < entry.version_needed) {
        put_u16le(local + local_header_field::version_needed, entry.version_needed);
    }

    local[flags_high_byte] &= flags_high_kept_bits;
    central[flags_high_byte] &= flags_high_kept_bits;
    if (differs(entry, local + compared_from, central.data() + compared_from, 0,
                compared_field_bytes,
                local_compressed != entry.compressed_size ||
                    local_uncompressed != entry.uncompressed_size)) {
        return BadStructure;
    }

    entry.mark = 0;
    // The lookup name is the stored name's text in this system; when they agree
    // they share it.
    const std::string lookup = files::to_external_name(entry.stored_name);
    entry.lookup_name = lookup == entry.stored_name ? entry.stored_name : NameText(lookup);
    entry.disk_name = entry.lookup_name;
    return Ok;
}

// The copy takes each entry's block whole, so two blocks sharing a byte would put
// those bytes into the new archive twice; blocks may leave gaps between them.
int check_blocks_apart(const ArchiveState& state, const std::vector<std::uint64_t>& block_ends) {
    std::vector<std::size_t> order(state.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return state.entries[a]->local_offset < state.entries[b]->local_offset;
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::size_t before = order[i - 1];
        if (block_ends[before] > state.entries[order[i]]->local_offset) {
            warn("local data runs into the next entry for ", state.entries[before]->stored_name);
            return BadStructure;
        }
    }
    return Ok;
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
    if (get_u32le(record) != zip64_end_record_signature) return false;
    // "Size of the rest" may count extensible data behind the fixed fields.
    if (get_u64le(record + zip64_end_field::rest_size) !=
        locator_offset - at - zip64_end_field::version_made_by) {
        return false;
    }
    zip64->found = true;
    zip64->offset = at;
    zip64->entries = get_u64le(record + zip64_end_field::total_entries);
    zip64->central_size = get_u64le(record + zip64_end_field::central_size);
    zip64->disks_differ = get_u32le(record + zip64_end_field::this_disk) != 0 ||
                          get_u32le(record + zip64_end_field::central_disk) != 0 ||
                          get_u64le(record + zip64_end_field::entries_on_disk) != zip64->entries;
    return true;
}

// Looks for the ZIP64 locator right before the end record and for the ZIP64 end
// record right before the locator. The locator's offset counts from the start of
// the file, which a preamble added later shifts, so the record is looked for first
// where it ends at the locator, then at the offset the locator names. Finding none
// leaves zip64->found false: the classic record's values hold. 0 or a read failure.
int find_zip64_end(std::FILE* file, std::uint64_t end_offset, Zip64End* zip64) {
    if (end_offset < zip64_locator_bytes + zip64_end_record_bytes) return Ok;
    const std::uint64_t locator_offset = end_offset - zip64_locator_bytes;
    std::uint8_t locator[zip64_locator_bytes];
    if (!seek_to(file, locator_offset) || !read_exact(file, locator, sizeof locator)) {
        return read_failure(file);
    }
    if (get_u32le(locator) != zip64_locator_signature) return Ok;
    if (read_zip64_end_at(file, locator_offset - zip64_end_record_bytes, locator_offset, zip64)) {
        return Ok;
    }
    read_zip64_end_at(file, get_u64le(locator + zip64_locator_field::zip64_end_offset),
                      locator_offset, zip64);
    return std::ferror(file) ? ReadFailure : Ok;
}

// The end record, the ZIP64 records and the central directory of an open archive:
// the entries as the central headers give them, their count checked, and the
// preamble's length; *bounds tells where the directory lies.
int read_directory(ArchiveState& state, std::FILE* file, CentralBounds* bounds_out) {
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

    // The search leaves the stream behind the signature.
    std::uint8_t end[end_record_bytes];
    if (!read_exact(file, end + signature_bytes, sizeof end - signature_bytes)) {
        return read_failure(file);
    }
    const std::uint16_t this_disk = get_u16le(end + end_record_field::this_disk);
    const std::uint16_t central_disk = get_u16le(end + end_record_field::central_disk);
    const std::uint16_t entries_on_disk = get_u16le(end + end_record_field::entries_on_disk);
    const std::uint16_t total_entries = get_u16le(end + end_record_field::total_entries);
    const std::uint32_t classic_central_size = get_u32le(end + end_record_field::central_size);
    const std::uint32_t classic_central_offset = get_u32le(end + end_record_field::central_offset);
    const std::size_t comment_length = get_u16le(end + end_record_field::comment_length);

    state.comment.resize(comment_length);
    if (!read_exact(file, state.comment.data(), comment_length)) {
        state.comment.clear();
        return read_failure(file);
    }

    // A directory that the classic record places right before itself leaves no room
    // for ZIP64 records: bytes there that look like them (a preamble's or a comment's)
    // are not taken for them. Such an archive is what the writer makes without ZIP64.
    Zip64End zip64;
    const bool classic_complete =
        std::uint64_t{classic_central_offset} + classic_central_size == end_offset;
    if (!classic_complete) {
        if (int r = find_zip64_end(file, end_offset, &zip64); r != Ok) return r;
    }
    const bool disks_differ =
        zip64.found ? zip64.disks_differ
                    : this_disk != 0 || central_disk != 0 || entries_on_disk != total_entries;
    if (disks_differ) warn("multiple disk information ignored", "");
    // The directory ends where the record that describes it begins.
    const std::uint64_t central_end = zip64.found ? zip64.offset : end_offset;
    const std::uint64_t central_size = zip64.found ? zip64.central_size : classic_central_size;

    // The stored central offset is not trusted: a preamble added in front of an
    // archive shifts every offset, but the central directory still ends at the end
    // record, so its start is found from the end record's own position. A size
    // larger than that gives a position before the file, which the seek refuses.
    const std::int64_t central_start =
        central_size > central_end ? -1 : static_cast<std::int64_t>(central_end - central_size);
    if (!platform::seek_stream(file, central_start, SEEK_SET)) {
        print_system_error("fseek");
        return BadStructure;
    }
    const CentralBounds bounds{static_cast<std::uint64_t>(central_start), central_end,
                               static_cast<std::uint64_t>(file_size)};

    std::uint64_t preamble = central_end;
    std::uint64_t position = bounds.start;
    for (;;) {
        std::uint8_t signature[signature_bytes];
        if (!read_exact(file, signature, sizeof signature)) return read_failure(file);
        if (get_u32le(signature) != central_header_signature) break;
        if (int r = read_central_header(state, file, bounds, &position, &preamble); r != Ok) {
            return r;
        }
    }
    // The end record counts the entries modulo 65536, the ZIP64 end record all of
    // them. Fewer or more found means the walk did not start at the first central
    // header: the entries it missed would be taken for preamble and vanish from the
    // new archive.
    const bool counts_agree = zip64.found ? state.entries.size() == zip64.entries
                                          : state.entries.size() % 65536 == total_entries;
    if (!counts_agree) {
        char counts[96];
        std::snprintf(counts, sizeof counts, "%zu found, end record counts %llu",
                      state.entries.size(),
                      static_cast<unsigned long long>(zip64.found ? zip64.entries : total_entries));
        warn("central directory and end record differ in entries: ", counts);
        return BadStructure;
    }
    state.preamble_length = preamble;
    *bounds_out = bounds;
    return Ok;
}

// Steps from the end record search to the preamble message, on an open archive.
int read_open_archive(ArchiveState& state, const std::string& name, std::FILE* file) {
    CentralBounds bounds;
    if (int r = read_directory(state, file, &bounds); r != Ok) return r;
    std::vector<std::uint64_t> block_ends(state.entries.size());
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        if (int r = check_local_header(*state.entries[i], file, bounds, &block_ends[i]); r != Ok) {
            return r;
        }
    }
    if (int r = check_blocks_apart(state, block_ends); r != Ok) return r;

    if (state.preamble_length != 0) {
        print_message(message_stream(), "%s: %s a preamble of %llu bytes\n", name.c_str(), "found",
                      static_cast<unsigned long long>(state.preamble_length));
    }
    return Ok;
}

}  // namespace

std::string archive_name_with_suffix(std::string_view argument) {
    std::string name(argument);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    const std::size_t slash = name.rfind('/');
    const std::size_t last_component = slash == std::string::npos ? 0 : slash + 1;
    if (name.find('.', last_component) == std::string::npos) name += ".zip";
    return name;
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

int read_archive(ArchiveState& state, const std::string& name) {
    state.entries.clear();
    state.index.clear();
    state.comment.clear();
    state.preamble_length = 0;
    if (name.empty() || name == "-") return Ok;

    bool not_regular = false;
    std::FILE* file = platform::open_regular_stream(name.c_str(), &not_regular);
    // A folder, a FIFO or a device can take no archive, and is never written to.
    if (not_regular) return CreateFailure;
    if (file == nullptr) return Ok;  // a new archive is made

    int result = Ok;
    try {
        result = read_open_archive(state, name, file);
        if (state.entries.size() != 0) build_index(state);
    } catch (const std::bad_alloc&) {
        result = OutOfMemory;
    }
    const int error = platform::last_error_number();  // a failed read's, for its report
    std::fclose(file);
    platform::set_last_error_number(error);
    return result;
}

bool intact_from(const std::string& name, std::uint64_t from, std::vector<std::string>* names) {
    const QuietWarnings quiet;
    std::FILE* file = platform::open_stream(name.c_str(), "rb");
    if (file == nullptr) return false;
    ArchiveState state;
    CentralBounds bounds;
    bool intact = read_directory(state, file, &bounds) == Ok && bounds.start >= from;
    for (std::size_t i = 0; intact && i < state.entries.size(); ++i) {
        ArchiveEntry& entry = *state.entries[i];
        const std::uint64_t header_end =
            entry.local_offset + local_header_bytes + entry.name_length();
        std::uint64_t block_end = 0;
        const bool checks_out = check_local_header(entry, file, bounds, &block_end) == Ok;
        // A header the copy wrote over holds the new archive's bytes, which need
        // not agree with the old directory; one it had not reached must.
        intact = checks_out || header_end <= from;
        names->emplace_back(entry.stored_name.c_str(), entry.stored_name.size());
    }
    std::fclose(file);
    return intact;
}

}  // namespace tavro::archive
