#pragma once
// The entry packer: turns one file, directory or standard input into one entry of
// the new archive. It writes a first local header (flags 8, zero CRC and sizes),
// streams the data through the CRC and the deflater (or a plain copy), then either
// rewrites the local header in place with the final values or, when the output
// cannot be repositioned (a pipe or any device), appends a data descriptor. A
// directory's first local header carries its final values (no descriptor flag, zero
// CRC and sizes) and is neither rewritten nor followed by a descriptor. A name that
// is valid UTF-8 and not ASCII gets the language encoding flag (bit 11) in both
// headers, an entry packed again as well as a new one. It completes the progress
// line the driver began.
//
// deflate_file, read_input and output_is_seekable are the deflater's side of it.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "archive/records.h"

namespace tavro::compress {

// The input of the entry being packed; one instance for the run.
struct InputState {
    int input_handle = -1;          // descriptor: 0 for standard input, -1 for none
    std::uint32_t running_crc = 0;  // CRC-32 of the bytes read so far
    // Bytes read so far; 64 bits so that an input of 4 GiB or more is detected.
    std::uint64_t input_count = 0;
};
extern InputState input_state;

// Reads up to size bytes from input_handle with one low-level read and folds them
// into running_crc and input_count. Returns the count, 0 at end of input, -1 on error.
long read_input(std::uint8_t* buffer, unsigned size);

// Deflates the whole input at level 6 to output; returns the compressed size in
// bytes. method is 8 on return, or 0 when the input went out as raw stored bytes
// (the whole-input store fallback, only on a repositionable output).
std::uint64_t deflate_file(ArchiveEntry& entry, std::FILE* output, std::uint16_t& method);
// Whether the stream the deflater writes to can be repositioned.
bool output_is_seekable();

// Disk names ending in one of these (any letter case) are stored, not deflated.
inline constexpr std::string_view stored_suffixes = ".Z:.zip:.zoo:.arc:.lzh:.arj";
// Whether name ends with an element of the ":"- or ";"-separated list (A-Z folded).
bool name_has_suffix(std::string_view name, std::string_view list);
// The saving of out against in, in whole percent, halves rounded up; 0 when out >= in.
unsigned percent_saved(std::uint64_t in, std::uint64_t out);

// Packs the entry (mark 1) into output at archive_state.output_offset and advances
// it. 0; no_match when the disk object and the stored name disagree about being a
// directory; OpenFailure when the file cannot be examined or opened (with both the
// entry is left exactly as it was); OutOfMemory; TempFailure; ReadFailure.
int pack_entry(ArchiveEntry& entry, std::FILE* output);

}  // namespace tavro::compress
