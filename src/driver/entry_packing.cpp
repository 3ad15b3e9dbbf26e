// Packing one entry of the passes: from memory or streaming, and again on one
// thread when the packing threads ran out of memory on it.
#include "driver/entry_packing.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "archive/memory_packer.h"
#include "archive/pack_ahead.h"
#include "archive/packer.h"
#include "archive/records.h"
#include "base/errors.h"
#include "driver/errors.h"
#include "driver/out_of_memory.h"
#include "driver/packing_threads.h"
#include "driver/run_state.h"

namespace tavro::driver {
namespace {

// What was packed into memory for the next entry of the passes: by a worker, or
// here for a small file when one thread packs. packed false: the entry is packed
// streaming. known_regular: a regular file when the names were collected.
archive::PackedData packed_in_memory(const ArchiveEntry& entry, bool known_regular, bool seekable) {
    const bool directory = archive::is_stored_as_directory(entry.stored_name);
    if (archive::PackAhead* ahead = packing_ahead(); ahead != nullptr) {
        if (!ahead->has_next()) return {};
        // The long-name list may have changed the stored name since the job was made.
        const bool same_kind = ahead->next_job().stored_as_directory == directory;
        bool wrong_file = false;
        archive::PackedData packed = ahead->take_next(entry.disk_name, wrong_file);
        if (wrong_file) fail_logic("packed ahead for another file");
        return same_kind ? std::move(packed) : archive::PackedData{};
    }
    if (entry.disk_name == "-" || directory) return {};
    // Without the memory to pack it there, the entry streams as a larger one does.
    try {
        return archive::pack_into_memory({entry.disk_name, false, false, known_regular}, seekable,
                                         archive::run_deflater(),
                                         archive::pack_in_place_limit_bytes);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// A file that ran out of memory while packing threads ran is packed again on one
// thread, once they have all given their memory back: the archive is the same on
// any number of threads, so the run fails only where one thread would. That takes
// a file that can be read again from its start and an output that can go back to
// the entry's start; the bytes written there are a start of the same bytes, which
// the new ones cover. OutOfMemory where it cannot.
Result pack_again_on_one_thread(ArchiveOutput& output, ArchiveEntry& entry,
                                std::uint64_t entry_offset, archive::PackOptions options,
                                RunEnding& ending) {
    if (!output.seekable() || entry.disk_name == "-") return OutOfMemory;
    stop_packing_threads();
    if (!output.go_back_to(entry_offset)) return OutOfMemory;
    options.parallel_deflater = nullptr;
    const Result r = result_of([&] {
        return archive::pack_entry(output.records(), entry, output.entry_stream(), options, ending);
    });
    // The entry has been changed by the first try: it cannot be copied over now.
    return r == OpenFailure || r == no_match ? OutOfMemory : r;
}

}  // namespace

Result pack(ArchiveOutput& output, ArchiveEntry& entry, const archive::ProgressWatch* progress,
            bool known_regular) {
    RunEnding ending;
    const archive::PackedData packed = packed_in_memory(entry, known_regular, output.seekable());
    // A directory has no data to stream: made for a tree's first folder, the parallel
    // deflater started all its threads on the writer's time for nothing.
    const bool streams = !packed.packed && !archive::is_stored_as_directory(entry.stored_name);
    const archive::PackOptions options{run_settings.extra_fields_on, run_settings.timezone_set,
                                       streams ? streaming_deflater() : nullptr, !in_stdout_mode(),
                                       progress};
    const bool threads_run = packing_threads_run();
    const std::uint64_t entry_offset = output.offset();
    std::FILE* const stream = output.entry_stream();
    Result r = result_of([&]() -> Result {
        return packed.packed
                   ? archive::write_packed_entry(output.records(), entry, stream, options, packed,
                                                 output.seekable(), ending)
                   : archive::pack_entry(output.records(), entry, stream, options, ending);
    });
    if (r == OutOfMemory && threads_run) {
        r = pack_again_on_one_thread(output, entry, entry_offset, options, ending);
    }
    if (r == ends_the_run) fatal(ending);
    return r;
}

}  // namespace tavro::driver
