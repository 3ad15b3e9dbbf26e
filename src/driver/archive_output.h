#pragma once
// The new archive's output while the two passes write its entries: the one object
// the passes write through. It holds the stream, the records whose output_offset
// says where the next byte goes (the archive layer's writers advance it as they
// write; here it is only read, and set back for an entry packed again), the run of
// old bytes gathered to be copied together, how far the disk has been asked to
// write the archive back, and it tells the progress display of the old entries.
//
// Its invariant: old bytes gathered go out before anything else is written. Each
// operation that writes sends them first, and the stream is handed out only while
// nothing is gathered (entry_stream ends the run as an internal fault otherwise),
// so no order of calls can put an entry before old bytes that precede it.
//
// A failure to copy old bytes ends the run here; the stream stays the run's, which
// closes it at the end or on a fatal error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/copy_run.h"
#include "archive/records.h"
#include "base/errors.h"

namespace tavro::driver {

class ArchiveOutput {
public:
    // stream: the new archive's, open and empty; old_archive: the old archive open
    // for reading, none when it has no content. The old archive's preamble is
    // gathered at once (not on standard output). archive_name and temp_name name the
    // files in messages and must outlive the object.
    ArchiveOutput(ArchiveState& records, std::FILE* stream, std::FILE* old_archive,
                  const std::string& archive_name, const std::string& temp_name);
    ArchiveOutput(const ArchiveOutput&) = delete;
    ArchiveOutput& operator=(const ArchiveOutput&) = delete;

    // The old entry at index goes over unchanged, the progress display told of it.
    void copy_over(std::size_t index);
    // An entry's old block goes over unchanged, with the old bytes before it where it
    // continues them; the progress display is not told.
    void append_unchanged(ArchiveEntry& entry);

    // An entry is to be written at offset(): the old bytes gathered go first. The
    // old entry at index for one packed again, whose line the display then begins.
    void begin_entry();
    void begin_old_entry(std::size_t index);
    // After the last old entry: the old bytes gathered go, and the display is erased.
    void end_old_entries();

    // The stream to write the entry just begun to; nothing may be gathered.
    std::FILE* entry_stream();
    ArchiveState& records() { return records_; }
    std::uint64_t offset() const { return records_.output_offset; }
    // Whether the output can be repositioned (a file), settled when it is opened.
    bool seekable() const { return seekable_; }
    // Back to an entry's start, to write it again; false when the stream cannot go.
    bool go_back_to(std::uint64_t offset);

    // Writes the central directory behind the entries; a failure ends the run.
    void finish();

private:
    void send_gathered();
    // Has the disk start writing the bytes written since it last did, once
    // early_writeback_step_bytes of them have gathered, so that the sync before the
    // replacement finds little left to do. Standard output is not ours to sync.
    void write_back_if_due();
    void copy_failed(ZipError r, const ArchiveEntry* entry);

    ArchiveState& records_;
    std::FILE* const stream_;
    std::FILE* const old_archive_;
    const std::string& archive_name_;
    const std::string& temp_name_;
    const bool seekable_;
    archive::CopyRun old_bytes_;      // old bytes gathered to be copied together
    std::uint64_t written_back_ = 0;  // the bytes whose write-back started
};

}  // namespace tavro::driver
