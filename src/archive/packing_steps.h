#pragma once
// The steps of packing one entry that the streaming packer and the memory packer
// both take, so that an entry gets the same headers, messages and results either
// way: examine and open the input, set the first header's fields and write it,
// then, after the data, take the sizes, complete the headers and report. They are
// defined in packer.cpp, where each one's contract stands above its definition;
// nothing outside the two packers includes this header.
#include <cstdint>
#include <cstdio>

#include "archive/packer.h"
#include "archive/records.h"
#include "base/errors.h"

namespace tavro::archive {

// The one level the archiver deflates at.
inline constexpr int deflate_level = 6;

void close_input(InputState& input);
Result check_entry_size(const ArchiveEntry& entry, std::uint64_t input_count,
                        std::uint64_t compressed_size, RunEnding& ending);

Result examine_and_open(const NameText& disk_name, bool stored_as_directory, InputState& input,
                        Examined& found, bool regular_files_only = false,
                        bool known_regular = false);
void set_first_header_fields(ArchiveEntry& entry, const Examined& found, const PackOptions& options,
                             bool large_input);
Result refuse_stored_on_pipe(const ArchiveEntry& entry, std::FILE* output, RunEnding& ending);
ZipError write_first_header(ArchiveState& state, ArchiveEntry& entry, std::FILE* output);
std::int64_t data_start_of(std::FILE* output);

void take_sizes(ArchiveEntry& entry, std::uint32_t crc, std::uint64_t compressed,
                std::uint64_t uncompressed);
void take_final_method(ArchiveEntry& entry, std::uint16_t final_method);
Result complete_headers(ArchiveState& state, ArchiveEntry& entry, std::FILE* output,
                        const Written& written, std::int64_t data_start, RunEnding& ending);
void take_deflate_guesses(ArchiveEntry& entry, std::uint16_t flag_bits, bool text);
void report_read_error(const ArchiveEntry& entry, const Written& written);
void take_read_error(Written& written, const InputState& input);
void report_packed(std::uint64_t input_count, const Written& written);

}  // namespace tavro::archive
