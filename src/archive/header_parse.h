#pragma once
// Parsing the headers of an old archive from their bytes, with no I/O: a central
// header's fixed fields into its entry, a local header's and a data descriptor's
// fields, and the 64-bit values of a ZIP64 extra field that stand in for classic
// fields holding the escape. Every field is read through a ByteCursor.
//
// The parsers take whatever the bytes hold; what the values must agree with is the
// reader's and the local header rules' business. The ZIP64 steps name what is wrong
// with a field (a message to be completed with the entry's name) and leave the
// warning to their caller.
#include <cstddef>
#include <cstdint>

#include "archive/records.h"
#include "base/byte_field.h"

namespace tavro::archive {

// The lengths of a central header's three variable fields, which follow it.
struct CentralLengths {
    std::size_t name = 0;
    std::size_t extra = 0;
    std::size_t comment = 0;
};

// Fills entry's fixed fields (and dos_flag) from a whole central header, signature
// first, of central_header_bytes; the sizes and the offset are the classic values.
CentralLengths parse_central_header(const std::uint8_t* header, ArchiveEntry* entry);

// Takes the ZIP64 field out of entry->central_extra: its values replace the escapes
// (without a field an escape stands for itself), central_zip64 records which it
// carried, and the field is dropped, since the writer makes a new one for the
// entry's new place. nullptr, or what is wrong: two fields (neither can be told to be
// the one that holds) or one too short for what it must carry. Throws std::bad_alloc.
const char* take_central_zip64(ArchiveEntry* entry);

// The fields of a whole local header, signature first, of local_header_bytes.
struct LocalHeader {
    std::uint32_t signature = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dos_time = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;  // after take_local_zip64, the full values
    std::uint64_t uncompressed_size = 0;
    std::size_t name_length = 0;
    std::size_t extra_length = 0;
};
LocalHeader parse_local_header(const std::uint8_t* header);

// A local ZIP64 field in extra gives the sizes whose classic fields hold the escape.
// *found says whether there is one; false when it is too short for them.
bool take_local_zip64(const ByteField& extra, LocalHeader* header, bool* found);

// A data descriptor of length data_descriptor_bytes or, with 8-byte sizes,
// zip64_data_descriptor_bytes, signature first.
struct DataDescriptor {
    std::uint32_t signature = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};
DataDescriptor parse_data_descriptor(const std::uint8_t* descriptor, std::size_t length);

}  // namespace tavro::archive
