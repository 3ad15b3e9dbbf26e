#pragma once
// The entry packer: turns one file, directory or standard input into one entry of
// the new archive. It writes a first local header (flags 8, zero CRC and sizes),
// streams the data through the CRC and the deflater (or a plain copy), then either
// rewrites the local header in place with the final values or, when the output
// cannot be repositioned (a pipe or any device), appends a data descriptor. On
// several threads the run's parallel deflater deflates the data, with the bytes of
// the one-thread deflater. A directory's first local header carries its final
// values (no descriptor flag, zero CRC and sizes) and is neither rewritten nor
// followed by a descriptor. A name that is valid UTF-8 and not ASCII gets the
// language encoding flag (bit 11) in both headers, an entry packed again as well
// as a new one. It completes the progress line the driver began.
//
// deflate_file and read_input are the deflater's side of it. Packing into memory,
// for the workers and for small files, is memory_packer.h's.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "archive/records.h"
#include "base/errors.h"
#include "compress/deflater.h"
#include "compress/parallel_deflater.h"
#include "files/file_times.h"

namespace tavro::archive {

// Watches an entry that pack_entry streams, for a display of how far it is: told
// when its data begins (with the input's size, -1 when it is not known), of the
// input read so far after every read, and when the data is written, before anything
// more is said about the entry. Called on the writer's thread only.
struct ProgressWatch {
    void (*data_begins)(void* context, std::int64_t input_size);
    void (*input_read)(void* context, std::uint64_t bytes_read);
    void (*data_written)(void* context);
    void* context;
};

// The input of the entry being packed.
struct InputState {
    int input_handle = -1;          // descriptor: 0 for standard input, -1 for none
    std::uint32_t running_crc = 0;  // CRC-32 of the bytes read so far
    // Bytes read so far; 64 bits so that an input of 4 GiB or more is detected.
    std::uint64_t input_count = 0;
    // A read error ended the input; its error number, taken at once, so that the
    // text can be told at the entry's turn on the thread that writes the archive.
    bool read_failed = false;
    int read_error = 0;
    const ProgressWatch* progress = nullptr;  // told of every read; none for most inputs
};

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflated = 8;

// What examining the disk object found.
struct Examined {
    std::uint32_t dos_time = 0;
    std::uint32_t attributes = 0;
    files::FileTimes times;
    bool is_directory = false;
    bool from_stdin = false;
    std::uint16_t method = method_deflated;
    // The size of the regular file opened, when it was examined through the open
    // file; -1 when it was examined by its name.
    std::int64_t opened_size = -1;
};

// The data as written: its size, the method it ended with, and the error number
// of a read error that ended the input (the entry keeps the bytes read before it).
struct Written {
    std::uint64_t compressed_size = 0;
    std::uint16_t final_method = method_deflated;
    bool read_failed = false;
    int read_error = 0;
};

// A stored name ending in "/" names a directory.
inline bool is_stored_as_directory(std::string_view stored_name) {
    return !stored_name.empty() && stored_name.back() == '/';
}

// Reads up to size bytes from input.input_handle with one low-level read and folds
// them into running_crc and input_count. Returns the count, 0 at end of input, -1
// on error (which read_failed and read_error keep).
long read_input(InputState& input, std::uint8_t* buffer, unsigned size);

// Deflates the whole input at level 6 to output and sets compressed_size to the
// bytes written. method is 8 on return, or 0 when the input went out as raw stored
// bytes (the whole-input store fallback, only on a repositionable output); the
// entry's internal attributes get the text classification. Ok, or OutOfMemory when
// the deflater's work area cannot be obtained; a write error (or a fault of the
// deflater) fills in the ending and returns ends_the_run. parallel: the run's
// deflater on several threads, which gives the same bytes; none: run_deflater().
// early_writeback: the disk starts writing what the parallel deflater wrote each
// time early_writeback_step_bytes have gathered (the output is the run's own file).
Result deflate_file(ArchiveEntry& entry, InputState& input, std::FILE* output,
                    std::uint16_t& method, std::uint64_t& compressed_size, RunEnding& ending,
                    compress::ParallelDeflater* parallel = nullptr, bool early_writeback = false);

// The deflater of the thread that writes the archive; it lives for the run.
compress::Deflater& run_deflater();

// Disk names ending in one of these (any letter case) are stored, not deflated.
inline constexpr std::string_view stored_suffixes = ".Z:.zip:.zoo:.arc:.lzh:.arj";
// Whether name ends with an element of the ":"- or ";"-separated list (A-Z folded).
bool name_has_suffix(std::string_view name, std::string_view list);
// The saving of out against in, in whole percent, halves rounded up; 0 when out >= in.
unsigned percent_saved(std::uint64_t in, std::uint64_t out);

// What the run's settings say about new entries.
struct PackOptions {
    bool timestamp_field = true;  // new entries may get the extended timestamp field
    bool timezone_set = false;    // TZ is set: the field can say universal time
    // The run's deflater on several threads, for the entries pack_entry streams;
    // none on one thread, where run_deflater() streams them.
    compress::ParallelDeflater* parallel_deflater = nullptr;
    // The output is the run's own file, which the disk may start writing early.
    bool early_writeback = false;
    // Watches the entries pack_entry streams; none when nobody shows their progress.
    const ProgressWatch* progress = nullptr;
};

// Packs the entry (mark 1) into output at state.output_offset and advances it. Ok;
// no_match when the disk object and the stored name disagree about being a
// directory; OpenFailure when the file cannot be examined or opened (with both the
// entry is left exactly as it was); OutOfMemory; TempFailure; ReadFailure; or
// ends_the_run with the ending filled in, for the driver to hand to fatal().
Result pack_entry(ArchiveState& state, ArchiveEntry& entry, std::FILE* output,
                  const PackOptions& options, RunEnding& ending);

// ---- the bounds the packers keep ----

// The most the packed data of an input of `input_bytes` can take: deflate adds at
// most 5 bytes to every block it has to store, and a block holds at least 4096
// input bytes; the margin is wider than that.
constexpr std::uint64_t packed_bytes_bound(std::uint64_t input_bytes) {
    return input_bytes + input_bytes / 512 + 1024;
}

// The disk starts writing the new archive every this many bytes, between entries
// and inside an entry the parallel deflater streams, so that the sync before the
// replacement finds little left to do (a larger step left it more, and made the
// run measurably longer).
constexpr std::uint64_t early_writeback_step_bytes = 256 << 10;

// What the parallel deflater holds per thread while the writer streams an entry
// through it, whatever the entry's size: its segments in flight and its work area.
// What it holds besides, the other shares of a thread's memory cover.
constexpr std::uint64_t streaming_bytes_per_thread = 2 << 20;

}  // namespace tavro::archive
