// Gathering the old bytes that the new archive takes over, and copying them as one
// range.
#include "archive/copy_run.h"

#include <algorithm>

#include "archive/writer.h"
#include "base/errors.h"
#include "files/file_services.h"

namespace tavro::archive {
namespace {

// The entry whose block holds the new archive's byte at `offset`, or none when that
// byte belongs to the preamble.
const ArchiveEntry* entry_holding(const ArchiveState& state, const CopyRun& run,
                                  std::uint64_t offset) {
    if (run.first == nullptr || offset < run.to + run.preamble_length) return nullptr;
    const auto& entries = state.entries;
    std::size_t at = 0;
    while (at < entries.size() && entries[at].get() != run.first) ++at;
    const std::size_t end = std::min(at + run.entry_count, entries.size());
    for (; at + 1 < end; ++at) {
        if (entries[at + 1]->local_offset > offset) break;
    }
    return at < entries.size() ? entries[at].get() : run.first;
}

}  // namespace

void gather_preamble(ArchiveState& state, CopyRun& run) {
    if (state.preamble_length == 0) return;
    run = CopyRun{};
    run.to = state.output_offset;
    run.length = state.preamble_length;
    run.preamble_length = state.preamble_length;
    state.output_offset += state.preamble_length;
}

bool continues_run(const CopyRun& run, const ArchiveEntry& entry) {
    return run.length == 0 || entry.local_offset == run.from + run.length;
}

void gather_entry(ArchiveState& state, CopyRun& run, ArchiveEntry& entry) {
    // extra_length is the old local header's, which may differ from the central one.
    const std::uint64_t block_length = local_header_bytes + entry.name_length() +
                                       entry.extra_length() + entry.compressed_size +
                                       data_descriptor_length(entry);
    if (run.length == 0) {
        run = CopyRun{};
        run.from = entry.local_offset;
        run.to = state.output_offset;
    }
    if (run.first == nullptr) run.first = &entry;
    ++run.entry_count;
    run.length += block_length;
    entry.local_offset = state.output_offset;
    state.output_offset += block_length;
}

ZipError copy_gathered(const ArchiveState& state, CopyRun& run, std::FILE* in, std::FILE* out,
                       const ArchiveEntry** failed, std::uint64_t piece_bytes) {
    if (run.length == 0) return Ok;
    std::uint64_t piece = run.length;
    if (piece_bytes != 0) piece = std::min(piece, piece_bytes - run.to % piece_bytes);
    std::uint64_t copied = 0;
    ZipError r = files::copy_range(in, run.from, out, piece, &copied);
    // The copy stops quietly at the end of the old archive. A recorded size that runs
    // past it would leave the new offsets disagreeing with the bytes written, so a
    // short copy ends the run instead.
    if (r == Ok && copied != piece) r = UnexpectedEnd;
    if (r != Ok) {
        *failed = entry_holding(state, run, run.to + copied);
        run = CopyRun{};
        return r;
    }
    run.from += piece;
    run.to += piece;
    run.length -= piece;
    run.preamble_length -= std::min(run.preamble_length, piece);
    if (run.length == 0) run = CopyRun{};
    return Ok;
}

}  // namespace tavro::archive
