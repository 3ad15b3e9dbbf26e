// Reading an existing archive in three stages: the directory is found from the
// file (directory_finder), each central and local header is parsed from the bytes
// read here (header_parse), and every local header must keep the rules that tie it
// to its central header (local_header_rules) before the archive is accepted. This
// file holds the I/O between them and composes them.
#include "archive/reader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/byte_cursor.h"
#include "archive/directory_finder.h"
#include "archive/entry_index.h"
#include "archive/header_parse.h"
#include "archive/local_header_rules.h"
#include "archive/stream_reads.h"
#include "archive/writer.h"
#include "base/errors.h"
#include "files/names.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

// Reads one central header after its signature, which stands at *position; appends
// the entry and moves *position behind the record. Ok or a result code.
ZipError read_central_header(ArchiveState& state, std::FILE* file, const CentralBounds& bounds,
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
    const CentralLengths lengths = parse_central_header(header, entry.get());
    if (lengths.name == 0) {
        warn("zero-length name for entry #", entry_number);
        return BadStructure;
    }
    const std::uint64_t record_length =
        central_header_bytes + lengths.name + lengths.extra + lengths.comment;
    if (overlaps_end_record(record_length)) return BadStructure;
    *position += record_length;

    std::string name(lengths.name, '\0');
    entry->central_extra.resize(lengths.extra);
    entry->comment.resize(lengths.comment);
    if (!read_exact(file, name.data(), lengths.name) ||
        !read_exact(file, entry->central_extra.data(), lengths.extra) ||
        !read_exact(file, entry->comment.data(), lengths.comment)) {
        return read_failure(file);
    }
    entry->stored_name = NameText(name);
    if (const char* wrong = take_central_zip64(entry.get()); wrong != nullptr) {
        warn(wrong, entry->stored_name);
        return BadStructure;
    }
    if (entry->local_offset < *preamble) *preamble = entry->local_offset;
    state.entries.push_back(std::move(entry));
    return Ok;
}

// Walks the central headers from the directory's start, where the stream stands,
// and checks their count against the end record's; sets the preamble's length.
ZipError read_central_headers(ArchiveState& state, std::FILE* file, const FoundDirectory& found) {
    std::uint64_t preamble = found.bounds.end_record;
    std::uint64_t position = found.bounds.start;
    for (;;) {
        std::uint8_t signature[signature_bytes];
        if (!read_exact(file, signature, sizeof signature)) return read_failure(file);
        if (ByteCursor(signature, sizeof signature).u32() != central_header_signature) break;
        if (ZipError r = read_central_header(state, file, found.bounds, &position, &preamble);
            r != Ok) {
            return r;
        }
    }
    // Fewer or more found than counted means the walk did not start at the first
    // central header: the entries it missed would be taken for preamble and vanish
    // from the new archive.
    const bool counts_agree = found.zip64 ? state.entries.size() == found.counted_entries
                                          : state.entries.size() % 65536 == found.counted_entries;
    if (!counts_agree) {
        char counts[96];
        std::snprintf(counts, sizeof counts, "%zu found, end record counts %llu",
                      state.entries.size(), static_cast<unsigned long long>(found.counted_entries));
        warn("central directory and end record differ in entries: ", counts);
        return BadStructure;
    }
    state.preamble_length = preamble;
    return Ok;
}

// The end record, the ZIP64 records and the central directory of an open archive:
// the entries as the central headers give them, their count checked, and the
// preamble's length; *bounds tells where the directory lies.
ZipError read_directory(ArchiveState& state, std::FILE* file, CentralBounds* bounds) {
    FoundDirectory found;
    if (ZipError r = find_directory(file, &state.comment, &found); r != Ok) return r;
    if (ZipError r = read_central_headers(state, file, found); r != Ok) return r;
    *bounds = found.bounds;
    return Ok;
}

// Reads what one stage of a local header needs into *reading (and the entry's
// local fields); false when a read came up short.
bool read_local_stage(LocalStage stage, std::FILE* file, ArchiveEntry& entry, LocalReading* reading,
                      std::uint8_t (&header)[local_header_bytes]) {
    switch (stage) {
        case LocalStage::signature:
            if (!seek_to(file, entry.local_offset) || !read_exact(file, header, signature_bytes)) {
                return false;
            }
            reading->header.signature = ByteCursor(header, signature_bytes).u32();
            return true;
        case LocalStage::fixed_fields:
            if (!read_exact(file, header + signature_bytes, sizeof header - signature_bytes)) {
                return false;
            }
            reading->header = parse_local_header(header);
            entry.local_flags = reading->header.flags;
            return true;
        case LocalStage::name:
            reading->name.assign(reading->header.name_length, '\0');
            return read_exact(file, reading->name.data(), reading->header.name_length);
        case LocalStage::extra:
            // The local extra may differ from the central one; it is kept for the copy.
            entry.extra.resize(reading->header.extra_length);
            if (!read_exact(file, entry.extra.data(), reading->header.extra_length)) return false;
            reading->zip64_too_short =
                !take_local_zip64(entry.extra, &reading->header, &entry.local_zip64);
            reading->data_offset = entry.local_offset + local_header_bytes +
                                   reading->header.name_length + reading->header.extra_length;
            reading->descriptor_length = data_descriptor_length(entry);
            return true;
        case LocalStage::descriptor: {
            if (!has_descriptor(*reading)) return true;
            std::uint8_t descriptor[zip64_data_descriptor_bytes];
            if (!seek_to(file, reading->data_offset + entry.compressed_size) ||
                !read_exact(file, descriptor, reading->descriptor_length)) {
                return false;
            }
            reading->descriptor = parse_data_descriptor(descriptor, reading->descriptor_length);
            return true;
        }
    }
    return true;
}

// Checks one entry against its local header and completes it from there; *block_end
// is where its local header, data and descriptor end, the span the copy takes.
ZipError check_local_header(ArchiveEntry& entry, std::FILE* file, const CentralBounds& bounds,
                            std::uint64_t* block_end) {
    // An offset past the file's end finds no bytes, wherever it points.
    if (entry.local_offset >= bounds.file_size) return UnexpectedEnd;
    LocalReading reading{entry, bounds.start};
    std::uint8_t header[local_header_bytes];
    for (LocalStage stage : {LocalStage::signature, LocalStage::fixed_fields, LocalStage::name,
                             LocalStage::extra, LocalStage::descriptor}) {
        if (!read_local_stage(stage, file, entry, &reading, header)) return read_failure(file);
        if (!passes_local_rules(stage, reading)) return BadStructure;
    }
    *block_end = reading.data_offset + entry.compressed_size + reading.descriptor_length;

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
ZipError check_blocks_apart(const ArchiveState& state,
                            const std::vector<std::uint64_t>& block_ends) {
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

// Steps from the end record search to the preamble message, on an open archive.
ZipError read_open_archive(ArchiveState& state, const std::string& name, std::FILE* file) {
    CentralBounds bounds;
    if (ZipError r = read_directory(state, file, &bounds); r != Ok) return r;
    std::vector<std::uint64_t> block_ends(state.entries.size());
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        if (ZipError r = check_local_header(*state.entries[i], file, bounds, &block_ends[i]);
            r != Ok) {
            return r;
        }
    }
    if (ZipError r = check_blocks_apart(state, block_ends); r != Ok) return r;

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

ZipError read_archive(ArchiveState& state, const std::string& name) {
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

    ZipError result = Ok;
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
