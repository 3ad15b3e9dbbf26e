// Reading an existing archive: the end record is found by a backward search, the
// central directory gives the list of entries, and every local header must agree
// with its central header, and no record may overlap another, before the archive is
// accepted. The copy later takes each entry as one block of the old file, so any
// overlap would carry foreign bytes into the new archive.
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
// record lies in its last 4 KiB, costs one block.
constexpr std::size_t search_block_bytes = 4096;
// Bytes of the block above that are put behind each block, so that a signature
// straddling two blocks is still seen whole.
constexpr std::size_t carried_bytes = 3;

// Sizes of the fixed parts that follow the signatures.
constexpr std::size_t end_record_rest_bytes = end_record_bytes - 4;          // 18
constexpr std::size_t central_header_rest_bytes = central_header_bytes - 4;  // 42
constexpr std::size_t local_header_rest_bytes = local_header_bytes - 4;      // 26

// The span of a local header compared with its central header: version needed,
// flags, method, time, date, CRC and both sizes.
constexpr std::size_t compared_field_bytes = 22;
// Bits 13 to 15 of the flags are left out of that comparison; in the compared
// bytes they sit in the flags' high byte.
constexpr std::size_t flags_high_byte = 3;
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
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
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

// The 22 compared bytes as the central header holds them.
std::array<std::uint8_t, compared_field_bytes> central_compared_fields(const ArchiveEntry& entry) {
    std::array<std::uint8_t, compared_field_bytes> fields{};
    put_u16le(&fields[0], entry.version_needed);
    put_u16le(&fields[2], entry.flags);
    put_u16le(&fields[4], entry.method);
    put_u32le(&fields[6], entry.dos_time);
    put_u32le(&fields[10], entry.crc);
    put_u32le(&fields[14], entry.compressed_size);
    put_u32le(&fields[18], entry.uncompressed_size);
    return fields;
}

// Where the central directory lies: from its start, computed from the end record,
// up to the end record's own offset. Nothing of an entry may reach past its part.
struct CentralBounds {
    std::uint64_t start = 0;
    std::uint64_t end_record = 0;
};

// Reads one central header after its signature, which stands at *position; appends
// the entry and moves *position behind the record. Returns 0 or a result code.
int read_central_header(ArchiveState& state, std::FILE* file, const CentralBounds& bounds,
                        std::uint64_t* position, std::uint64_t* preamble) {
    const std::string entry_number = std::to_string(state.entry_count() + 1);
    // A record reaching into the end record would read the end record as its own
    // fields, and the copy would write it into the new central directory.
    const auto overlaps_end_record = [&](std::uint64_t record_length) {
        if (*position + record_length <= bounds.end_record) return false;
        warn("central header runs into the end record for entry #", entry_number);
        return true;
    };
    if (overlaps_end_record(central_header_bytes)) return BadStructure;
    std::uint8_t header[central_header_rest_bytes];
    if (!read_exact(file, header, sizeof header)) return read_failure(file);

    auto entry = std::make_unique<ArchiveEntry>();
    entry->version_made_by = get_u16le(header + 0);
    entry->version_needed = get_u16le(header + 2);
    entry->flags = get_u16le(header + 4);
    entry->method = get_u16le(header + 6);
    entry->dos_time = get_u32le(header + 8);
    entry->crc = get_u32le(header + 12);
    entry->compressed_size = get_u32le(header + 16);
    entry->uncompressed_size = get_u32le(header + 20);
    const std::size_t name_length = get_u16le(header + 24);
    const std::size_t extra_length = get_u16le(header + 26);
    const std::size_t comment_length = get_u16le(header + 28);
    entry->disk_start = get_u16le(header + 30);
    entry->internal_attributes = get_u16le(header + 32);
    entry->external_attributes = get_u32le(header + 34);
    entry->local_offset = get_u32le(header + 38);
    entry->dos_flag = (entry->version_made_by >> 8) == 0;

    if (name_length == 0) {
        warn("zero-length name for entry #", entry_number);
        return BadStructure;
    }
    const std::uint64_t record_length =
        central_header_bytes + name_length + extra_length + comment_length;
    if (overlaps_end_record(record_length)) return BadStructure;
    *position += record_length;

    entry->stored_name.resize(name_length);
    entry->central_extra.resize(extra_length);
    entry->comment.resize(comment_length);
    if (!read_exact(file, entry->stored_name.data(), name_length) ||
        !read_exact(file, entry->central_extra.data(), extra_length) ||
        !read_exact(file, entry->comment.data(), comment_length)) {
        return read_failure(file);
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

// Checks one entry against its local header and completes it from there; *block_end
// is where its local header, data and descriptor end, the span the copy takes.
int check_local_header(ArchiveEntry& entry, std::FILE* file, const CentralBounds& bounds,
                       std::uint64_t* block_end) {
    std::uint8_t signature[4];
    if (!seek_to(file, entry.local_offset) || !read_exact(file, signature, sizeof signature)) {
        return read_failure(file);
    }
    if (get_u32le(signature) != local_header_signature) {
        warn("local header not found for ", entry.stored_name);
        return BadStructure;
    }

    std::uint8_t local[local_header_rest_bytes];
    if (!read_exact(file, local, sizeof local)) return read_failure(file);
    entry.local_flags = get_u16le(local + 2);
    const std::size_t local_name_length = get_u16le(local + 22);
    const std::size_t local_extra_length = get_u16le(local + 24);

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

    auto central = central_compared_fields(entry);
    const bool has_descriptor = (entry.local_flags & flag_data_descriptor) != 0;
    // With a descriptor the local header may leave its compressed size 0; any other
    // value must be the central one, since the copy takes the central size to find
    // the descriptor's end.
    constexpr unsigned compressed_size_at = 14;
    if (has_descriptor && get_u32le(local + compressed_size_at) != 0 &&
        report_differences(entry, local, central.data(), compressed_size_at, 4)) {
        return BadStructure;
    }

    const std::uint64_t data_offset = std::uint64_t{entry.local_offset} + local_header_bytes +
                                      local_name_length + local_extra_length;
    *block_end = data_offset + entry.compressed_size + (has_descriptor ? data_descriptor_bytes : 0);
    if (*block_end > bounds.start) {
        warn("local data runs into the central directory for ", entry.stored_name);
        return BadStructure;
    }

    if (has_descriptor) {
        std::uint8_t descriptor[data_descriptor_bytes];
        if (!seek_to(file, data_offset + entry.compressed_size) ||
            !read_exact(file, descriptor, sizeof descriptor)) {
            return read_failure(file);
        }
        if (get_u32le(descriptor) != data_descriptor_signature) {
            warn("extended local header not found for ", entry.stored_name);
            return BadStructure;
        }
        // The descriptor's CRC and sizes stand in for the local header's.
        std::memcpy(local + 10, descriptor + 4, 12);
    }

    local[flags_high_byte] &= flags_high_kept_bits;
    central[flags_high_byte] &= flags_high_kept_bits;
    if (report_differences(entry, local, central.data(), 0, compared_field_bytes)) {
        return BadStructure;
    }

    entry.mark = 0;
    entry.lookup_name = files::to_external_name(entry.stored_name);
    entry.disk_name = entry.lookup_name;
    return Ok;
}

// The copy takes each entry's block whole, so two blocks sharing a byte would put
// those bytes into the new archive twice; blocks may leave gaps between them.
int check_blocks_apart(const ArchiveState& state, const std::vector<std::uint64_t>& block_ends) {
    std::vector<std::size_t> order(state.entry_count());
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

// Steps from the end record search to the preamble message, on an open archive.
int read_open_archive(ArchiveState& state, const std::string& name, std::FILE* file) {
    std::uint64_t end_offset = 0;
    if (!locate_end_record(file, &end_offset)) {
        warn("missing end signature--probably not a zip file (did you", "");
        warn("remember to use binary mode when you transferred it?)", "");
        return BadStructure;
    }

    std::uint8_t end[end_record_rest_bytes];
    if (!read_exact(file, end, sizeof end)) return read_failure(file);
    const std::uint16_t this_disk = get_u16le(end + 0);
    const std::uint16_t central_disk = get_u16le(end + 2);
    const std::uint16_t entries_on_disk = get_u16le(end + 4);
    const std::uint16_t total_entries = get_u16le(end + 6);
    const std::uint32_t central_size = get_u32le(end + 8);
    const std::size_t comment_length = get_u16le(end + 16);
    if (this_disk != 0 || central_disk != 0 || entries_on_disk != total_entries) {
        warn("multiple disk information ignored", "");
    }

    state.comment.resize(comment_length);
    if (!read_exact(file, state.comment.data(), comment_length)) {
        state.comment.clear();
        return read_failure(file);
    }

    // The stored central offset is not trusted: a preamble added in front of an
    // archive shifts every offset, but the central directory still ends at the end
    // record, so its start is found from the end record's own position.
    const auto central_start = static_cast<long long>(end_offset) - central_size;
    if (std::fseek(file, static_cast<long>(central_start), SEEK_SET) != 0) {
        std::fprintf(stderr, "fseek: %s\n", platform::last_error_text());
        return BadStructure;
    }
    const CentralBounds bounds{static_cast<std::uint64_t>(central_start), end_offset};

    std::uint64_t preamble = end_offset;
    std::uint64_t position = bounds.start;
    for (;;) {
        std::uint8_t signature[4];
        if (!read_exact(file, signature, sizeof signature)) return read_failure(file);
        if (get_u32le(signature) != central_header_signature) break;
        if (int r = read_central_header(state, file, bounds, &position, &preamble); r != Ok) {
            return r;
        }
    }
    // The end record counts the entries modulo 65536. Fewer or more found means the
    // walk did not start at the first central header: the entries it missed would
    // be taken for preamble and vanish from the new archive.
    if (state.entry_count() % 65536 != total_entries) {
        char counts[96];
        std::snprintf(counts, sizeof counts, "%zu found, end record counts %u", state.entry_count(),
                      static_cast<unsigned>(total_entries));
        warn("central directory and end record differ in entries: ", counts);
        return BadStructure;
    }
    // Local offsets are 32 bits wide, so only a file with no entry below 4 GiB can
    // get here with more; the preamble would not fit the new archive's offsets.
    check_archive_size(preamble);
    state.preamble_length = static_cast<std::uint32_t>(preamble);

    std::vector<std::uint64_t> block_ends(state.entry_count());
    for (std::size_t i = 0; i < state.entry_count(); ++i) {
        if (int r = check_local_header(*state.entries[i], file, bounds, &block_ends[i]); r != Ok) {
            return r;
        }
    }
    if (int r = check_blocks_apart(state, block_ends); r != Ok) return r;

    if (state.preamble_length != 0) {
        std::fprintf(message_stream(), "%s: %s a preamble of %lu bytes\n", name.c_str(), "found",
                     static_cast<unsigned long>(state.preamble_length));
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

    if (std::fseek(archive, -static_cast<long>(search_block_bytes), SEEK_END) == 0) {
        // Full blocks from the end down; what is left below them is the head.
        head_length = static_cast<std::uint64_t>(std::ftell(archive)) + search_block_bytes;
        while (!found && head_length >= search_block_bytes) {
            head_length -= search_block_bytes;
            if (!read_exact(archive, buffer, search_block_bytes)) return false;
            std::memcpy(buffer + search_block_bytes, carried, carried_bytes);
            found = find_in_block(buffer, search_block_bytes, &hit);
            if (found) break;
            std::memcpy(carried, buffer, carried_bytes);
            // A failure here only happens below the first block, where the head
            // search takes over with a position of its own.
            std::fseek(archive, -2 * static_cast<long>(search_block_bytes), SEEK_CUR);
        }
    }
    if (!found && head_length != 0) {
        if (std::fseek(archive, 0, SEEK_SET) != 0) return false;
        const std::size_t length =
            std::fread(buffer, 1, static_cast<std::size_t>(head_length), archive);
        std::memcpy(buffer + length, carried, carried_bytes);
        found = find_in_block(buffer, length, &hit);
        head_length = 0;
    }
    if (!found) return false;

    *offset = head_length + hit;
    return seek_to(archive, *offset + 4);
}

int read_archive(ArchiveState& state, const std::string& name) {
    state.entries.clear();
    state.index.clear();
    state.comment.clear();
    state.preamble_length = 0;
    if (name.empty() || name == "-") return Ok;

    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return Ok;  // a new archive is made

    int result = Ok;
    try {
        result = read_open_archive(state, name, file);
        if (state.entry_count() != 0) build_index(state);
    } catch (const std::bad_alloc&) {
        result = OutOfMemory;
    }
    std::fclose(file);
    return result;
}

}  // namespace tavro::archive
