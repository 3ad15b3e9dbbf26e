// The new archive's output while the passes write it: old bytes gathered and sent
// ahead of every entry, the write-back as the archive grows, the central directory.
#include "driver/archive_output.h"

#include <cstdio>
#include <string>

#include "archive/background_sync.h"
#include "archive/copy_run.h"
#include "archive/packer.h"
#include "archive/records.h"
#include "archive/writer.h"
#include "base/errors.h"
#include "driver/progress.h"
#include "driver/run_state.h"
#include "platform/platform.h"

namespace tavro::driver {

ArchiveOutput::ArchiveOutput(ArchiveState& records, std::FILE* stream, std::FILE* old_archive,
                             const std::string& archive_name, const std::string& temp_name)
    : records_(records),
      stream_(stream),
      old_archive_(old_archive),
      archive_name_(archive_name),
      temp_name_(temp_name),
      // A file can be repositioned once anything is written to it; a pipe or device
      // never.
      seekable_(!platform::stream_is_pipe_or_device(stream)) {
    records_.output_offset = 0;
    // The preamble is copied together with the unchanged entries that follow it.
    if (!in_stdout_mode()) archive::gather_preamble(records_, old_bytes_);
}

void ArchiveOutput::copy_over(std::size_t index) {
    ArchiveEntry& entry = *records_.entries[index];
    write_back_if_due();
    old_entry_next(records_, index);
    append_unchanged(entry);
    old_entry_copied(entry);
}

void ArchiveOutput::append_unchanged(ArchiveEntry& entry) {
    if (!archive::continues_run(old_bytes_, entry)) send_gathered();
    archive::gather_entry(records_, old_bytes_, entry);
}

void ArchiveOutput::begin_entry() {
    write_back_if_due();
    send_gathered();
}

void ArchiveOutput::begin_old_entry(std::size_t index) {
    // The stretch before an entry packed again is copied while its line shows.
    begin_entry();
    old_entry_next(records_, index);
}

void ArchiveOutput::end_old_entries() {
    send_gathered();
    erase_progress();
}

std::FILE* ArchiveOutput::entry_stream() {
    if (old_bytes_.length != 0) fail_logic("an entry written before the old bytes ahead of it");
    return stream_;
}

bool ArchiveOutput::go_back_to(std::uint64_t offset) {
    // The archive starts at the output's first byte: its offsets are positions.
    if (!platform::seek_stream(stream_, static_cast<std::int64_t>(offset), SEEK_SET)) return false;
    records_.output_offset = offset;
    return true;
}

void ArchiveOutput::finish() {
    send_gathered();
    RunEnding ending;
    if (archive::check_central_headers(records_, ending) != Ok) fatal(ending);
    if (ZipError r = archive::write_central_directory(records_, entry_stream()); r != Ok) {
        fatal(r, temp_name_);
    }
}

// The gathered bytes go in pieces, each started on its way to the disk before the
// next is copied.
void ArchiveOutput::send_gathered() {
    while (old_bytes_.length != 0) {
        const ArchiveEntry* failed = nullptr;
        const std::uint64_t length_before = old_bytes_.length;
        if (ZipError r = archive::copy_gathered(records_, old_bytes_, old_archive_, stream_,
                                                &failed, archive::copy_piece_bytes);
            r != Ok) {
            copy_failed(r, failed);
        }
        old_bytes_copied(length_before - old_bytes_.length);
        write_back_if_due();
    }
}

void ArchiveOutput::write_back_if_due() {
    if (in_stdout_mode()) return;
    if (records_.output_offset - written_back_ < archive::early_writeback_step_bytes) return;
    written_back_ = archive::start_writeback(stream_, written_back_);
}

// A failed copy of old bytes names the entry it was copying, or for the preamble the
// file at fault.
void ArchiveOutput::copy_failed(ZipError r, const ArchiveEntry* entry) {
    erase_progress();
    if (entry != nullptr) fatal(r, "was copying " + std::string(entry->lookup_name));
    fatal(r, r == TempFailure ? temp_name_ : archive_name_);
}

}  // namespace tavro::driver
