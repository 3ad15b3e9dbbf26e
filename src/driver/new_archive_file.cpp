// The new archive's file: the probe of the archive's name, the temporary file made
// beside it (without a name where the system allows) or standard output, the
// write-back while it grows, and at the end its sync, its name and its taking the
// old archive's place.
#include "driver/new_archive_file.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "archive/background_sync.h"
#include "archive/records.h"
#include "base/buffers.h"
#include "base/errors.h"
#include "driver/errors.h"
#include "driver/include_list.h"
#include "driver/out_of_memory.h"
#include "driver/run_state.h"
#include "files/archive_replacement.h"
#include "files/file_services.h"
#include "files/file_times.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// The new archive is written strictly sequentially through this buffer. It is
// static so that it outlives the stream in every way a run can end.
alignas(16) char output_buffer[io_buffer_bytes];

// A freshly made temporary name can be taken by another process before we create
// it; a few new names are tried before giving up.
constexpr int temp_name_attempts = 8;

bool old_archive_has_content(const ArchiveState& records) {
    return records.entry_count() != 0 || records.preamble_length != 0;
}

}  // namespace

ZipError earned_status(const RunFiles& run_files) {
    return run_files.file_skipped ? OpenFailure : Ok;
}

// ---- opening the output ----

namespace {

// Makes sure the archive's name can be written before any work is done. An
// existing file is only opened for update and closed again, never truncated or
// removed, so that a later failure cannot lose it; only a file that did not exist
// is created for the test and removed again.
void probe_archive(const RunState& run, RunFiles& run_files) {
    const std::string& name = run.archive_name;
    const bool existed = !platform::name_is_free(name.c_str());
    std::FILE* probe = platform::open_stream(name.c_str(), existed ? "r+b" : "wb");
    if (probe == nullptr) fatal(CreateFailure, name);
    std::fclose(probe);
    run_files.archive_attributes = files::get_file_attributes(name.c_str());
    run_files.archive_existed = existed;
    if (!existed) files::remove_file(name.c_str());
}

std::string fresh_temp_name(const RunState& run) {
    std::string name;
    try {
        name = files::make_temp_name(run.temp_dir);
    } catch (const std::bad_alloc&) {
        name.clear();
    }
    if (name.empty()) fatal(OutOfMemory, "allocating temp filename");
    return name;
}

// Where it can, the temporary file is created without a name and given its name
// only once it is complete, so that a run killed without warning (SIGKILL, a power
// loss) leaves nothing behind; the name is chosen now all the same, for messages.
bool open_unnamed_output(RunState& run, const std::string& name) {
    std::FILE* output = platform::create_unnamed_beside(name.c_str());
    if (output == nullptr) return false;
    or_out_of_memory("allocating temp filename", [&] { name_unnamed_temp(name); });
    run.output = output;
    return true;
}

void open_temporary_output(RunState& run) {
    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = fresh_temp_name(run);
        if (attempt == 0 && open_unnamed_output(run, name)) return;
        // Named before it exists, so that an interrupt at any moment finds the name
        // to remove; exclusive creation keeps anything planted at the name from
        // redirecting the write.
        or_out_of_memory("allocating temp filename", [&] { set_temp_name(name); });
        bool name_taken = false;
        std::FILE* output = platform::create_exclusive(name.c_str(), &name_taken);
        if (output != nullptr) {
            run.output = output;
            return;
        }
        clear_temp_name();
        if (!name_taken || attempt + 1 == temp_name_attempts) fatal(TempFailure, name);
    }
}

void open_stdout_output(RunState& run) {
    platform::set_binary_mode(1);
    or_out_of_memory("allocating temp filename", [] { set_temp_name("-"); });
    // Offsets count from the archive's first byte; written behind other data the
    // archive would be unreadable, and appending would defeat the rewrite of its
    // local headers in place.
    if (platform::prepare_stdout_for_archive() != 0) {
        fatal(BadArguments, "cannot write zip file behind existing data on standard output");
    }
    run.output = platform::open_stdout_stream();
    if (run.output == nullptr) fatal(TempFailure, run.temp_name);
}

}  // namespace

void open_output(RunState& run, const ArchiveState& records, RunFiles& run_files) {
    const bool to_stdout = in_stdout_mode();
    if (!to_stdout) probe_archive(run, run_files);

    if (to_stdout) {
        open_stdout_output(run);
    } else {
        if (old_archive_has_content(records)) {
            run_files.old_archive = platform::open_stream(run.archive_name.c_str(), "rb");
            if (run_files.old_archive == nullptr) fatal(MissingArchive, run.archive_name);
        }
        open_temporary_output(run);
    }
    if (std::setvbuf(run.output, output_buffer, _IOFBF, io_buffer_bytes) != 0) {
        fatal(OutOfMemory, run.temp_name);
    }
    open_include_list();
}

// ---- finishing ----

namespace {

// The complete new archive, written without a name, is put on the disk and gets its
// temporary name; false when the data could not be put on the disk (the file is
// named all the same, so that it can be kept). Interrupts are held while the file
// has its name but the handler does not know it yet.
bool name_temporary_file(RunState& run, std::FILE* output, int& sync_error) {
    const bool synced = platform::sync_stream(output);
    if (!synced && sync_error == 0) sync_error = platform::last_error_number();
    // An archive with other links is overwritten through them from its companion:
    // named that at once, the new archive has no moment under a temporary name that
    // a kill would leave behind. Where that name is taken (or lies on another
    // device) it gets the temporary name, as any other.
    std::string temporary;
    bool as_companion = files::replaced_through_links(run.archive_name);
    if (as_companion) {
        or_out_of_memory("allocating temp filename", [&] {
            temporary = run.temp_name;
            name_unnamed_temp(files::copy_companion_name(run.archive_name));
        });
    }
    for (int attempt = 0;; ++attempt) {
        std::string name;
        or_out_of_memory("allocating temp filename", [&] { name = run.temp_name; });
        bool name_taken = false;
        platform::hold_interrupts();
        const bool named = platform::give_name(output, name.c_str(), &name_taken);
        if (named) set_temp_name(name);  // no allocation: the name is the same
        platform::release_interrupts();
        if (named) return synced;
        if (as_companion) {
            as_companion = false;
            or_out_of_memory("allocating temp filename", [&] { name_unnamed_temp(temporary); });
            continue;
        }
        if (!name_taken || attempt + 1 == temp_name_attempts) fatal(TempFailure, name);
        const std::string other = fresh_temp_name(run);
        or_out_of_memory("allocating temp filename", [&] { name_unnamed_temp(other); });
    }
}

// The new archive gets the old one's owner, group, attributes and mode (a new one
// the mode the probe was created with) while it has no name or its temporary one,
// so that a kill at any moment leaves no archive that others may use otherwise
// than the old one.
void give_archive_identity(const RunState& run, RunFiles& run_files, std::FILE* output) {
    if (!run_files.archive_existed && run_files.archive_attributes == 0) return;
    const char* model = run_files.archive_existed ? run.archive_name.c_str() : nullptr;
    run_files.identity_given = platform::give_identity(output, model, run_files.archive_attributes);
}

// A regular file on standard output may have held more than the new archive (one
// opened read-write without truncation): it ends where the archive ends, as after
// `>`, so that no stale tail reads as entries. The archive's size is not known
// until it is written, so such a file cannot be told apart earlier.
void cut_stdout_file(const RunState& run, std::FILE* output) {
    if (platform::stream_is_pipe_or_device(output)) return;
    const std::int64_t end = platform::stream_position(output);  // behind the end record
    if (end < 0 || !platform::set_file_size(output, end)) fatal(TempFailure, run.temp_name);
}

// Closes the new archive; false when its data is known not to be on the disk.
bool close_output(RunState& run, RunFiles& run_files) {
    std::FILE* output = run.output;
    // A write that failed inside the buffer shows only in the error indicator or
    // at the flush; either way the new archive is incomplete.
    if (std::fflush(output) != 0 || std::ferror(output) != 0) fatal(TempFailure, run.temp_name);
    if (in_stdout_mode()) {
        cut_stdout_file(run, output);
    } else {
        give_archive_identity(run, run_files, output);
    }
    // The background sync ends before the file gets its name: joining it waits for
    // the round in progress, and a kill in that wait would leave the named file
    // behind. A round that failed saw an error the final sync won't.
    const bool rounds_synced = archive::end_background_sync();
    if (!rounds_synced) run_files.sync_error = platform::last_error_number();
    const bool named_synced =
        !run.temp_unnamed || name_temporary_file(run, output, run_files.sync_error);
    const bool synced = named_synced && rounds_synced;
    run.output = nullptr;
    if (std::fclose(output) != 0) fatal(TempFailure, run.temp_name);
    return synced;
}

}  // namespace

void finish_archive(RunState& run, RunFiles& run_files) {
    if (run_files.old_archive != nullptr) {
        std::fclose(run_files.old_archive);
        run_files.old_archive = nullptr;
    }
    // A file created without a name was synced before it got one; from its naming
    // to the rename only microseconds pass, the one moment a kill leaves it behind.
    const bool named_late = run.temp_unnamed;
    const bool synced = close_output(run, run_files);
    if (in_stdout_mode()) {
        clear_temp_name();
        settle_run(earned_status(run_files));
        return;
    }
    // An interrupt waits while the new archive takes the old one's place (in copy
    // mode that is the whole copy through the archive's links) and while a failure
    // keeps it under its temporary name: the handler would otherwise remove the only
    // complete copy of the new archive. From then on it ends the run as the run's
    // normal end would.
    platform::hold_interrupts();
    // Data that did not reach the disk must not take the archive's place.
    // Where a failed copy through the archive's links keeps the new archive, when
    // that is not its temporary name; room for the name is made now.
    std::string kept_as;
    or_out_of_memory("was replacing the original zip file",
                     [&] { kept_as.reserve(files::copy_companion_name(run.archive_name).size()); });
    const ZipError r = !synced ? WriteFailure : result_of([&] {
        return files::replace(run.archive_name, run.temp_name, named_late, &kept_as);
    });
    if (r != Ok) {
        warn("new zip file left as: ", kept_as.empty() ? run.temp_name : kept_as);
        clear_temp_name();                          // the new archive must survive the fatal error
        if (!synced) errno = run_files.sync_error;  // the failed sync's own error is told
        fatal(r, "was replacing the original zip file");
    }
    clear_temp_name();
    if (!run_files.identity_given && run_files.archive_attributes != 0) {
        files::set_file_attributes(run.archive_name.c_str(), run_files.archive_attributes);
    }
    settle_run(earned_status(run_files));
    platform::release_interrupts();
    platform::release_update_lock();
}

}  // namespace tavro::driver
