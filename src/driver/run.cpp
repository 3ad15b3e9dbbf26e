// The run from the process's arguments to its exit status.
//
// The new archive is always written to a fresh temporary file next to the old one
// (or to standard output) and only takes the old archive's place once it is
// complete; until then the old archive is opened for reading only. Every path that
// ends the run early goes through fatal(), which removes the temporary file, so
// run_state.output and run_state.temp_name always describe exactly what a fatal
// error or an interrupt has to clean up.
#include "driver/run.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/copy_run.h"
#include "archive/entry_index.h"
#include "archive/memory_packer.h"
#include "archive/packer.h"
#include "archive/reader.h"
#include "archive/records.h"
#include "archive/writer.h"
#include "base/buffers.h"
#include "driver/errors.h"
#include "driver/include_list.h"
#include "driver/interrupted_copy.h"
#include "driver/packing_threads.h"
#include "driver/progress.h"
#include "driver/run_state.h"
#include "driver/screens.h"
#include "driver/startup.h"
#include "driver/stdout_mode.h"
#include "files/discovery.h"
#include "files/file_services.h"
#include "files/patterns.h"
#include "files/pending.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// The new archive is written strictly sequentially through this buffer. It is
// static so that it outlives the stream in every way a run can end.
alignas(16) char output_buffer[io_buffer_bytes];

// A freshly made temporary name can be taken by another process before we create
// it; a few new names are tried before giving up.
constexpr int temp_name_attempts = 8;

enum class WalkState { AwaitingArchive, CollectingFiles };

// Whether the new archive's output can be repositioned, settled once it is open.
bool run_files_seekable = false;

// Runs an operation whose design answers OutOfMemory when memory runs out.
template <class Operation>
int result_of(Operation&& operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return OutOfMemory;
    }
}

// Runs a step that can only fail by running out of memory, which ends the run with
// the step's detail.
template <class Step>
void or_out_of_memory(const char* detail, Step&& step) {
    try {
        step();
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, detail);
    }
}

// What the driver keeps for the length of the run besides the shared records.
struct RunFiles {
    std::FILE* old_archive = nullptr;      // open while the new archive is written
    std::uint32_t archive_attributes = 0;  // taken at the probe; 0 when none
    bool file_skipped = false;             // a file named for packing was not readable
    std::uint64_t written_back = 0;        // the new archive's bytes whose write-back started
    archive::CopyRun old_bytes;            // old bytes gathered to be copied together
};

// The status the run has earned, warnings aside: 18 when a file was left out.
int earned_status(const RunFiles& run_files) {
    return run_files.file_skipped ? OpenFailure : Ok;
}

void start_early_writeback(RunFiles& run_files) {
    if (in_stdout_mode()) return;  // standard output is not ours to sync
    if (archive_state.output_offset - run_files.written_back < archive::early_writeback_step_bytes)
        return;
    run_files.written_back = platform::start_writeback(run_state.output, run_files.written_back);
}

bool is_option(const std::string& argument) {
    return argument.size() >= 2 && argument[0] == '-';
}

bool old_archive_has_content() {
    return archive_state.entry_count() != 0 || archive_state.preamble_length != 0;
}

void write_message(const char* format, const NameText& text) {
    std::fprintf(message_stream(), format, text.c_str());
    std::fflush(message_stream());
}

void end_progress_line() {
    std::fputc('\n', message_stream());
    std::fflush(message_stream());
}

// ---- start-up ----

// Fills arguments; false when a screen ended the run.
bool start_up(int argc, char** argv, std::vector<std::string>& arguments) {
    or_out_of_memory("was processing arguments", [&] {
        arguments.assign(argv, argv + argc);
        // On DOS the runtime expands "@file" words before the program starts;
        // here that comes first too.
        expand_response_files(arguments);
    });
    set_message_stream(stdout);
    register_fatal_cleanup();
    init_time_zone_settings();
    take_tilde_arguments(arguments);
    // The screens are decided before the environment's words are inserted.
    if (platform::stdout_is_terminal()) {
        show_banner();
        if (arguments.size() == 1) {
            show_usage();
            return false;
        }
        if (arguments.size() == 2 && arguments[1] == "-v") {
            show_version();
            return false;
        }
    }
    // A reproducible build's time does not stop the screens, only a run that adds.
    init_source_date_epoch();
    insert_environment_options(arguments, "ZIPOPT", "ZIP");
    run_state.archive_name.clear();
    clear_temp_name();
    run_state.output = nullptr;
    platform::install_interrupt_handlers(on_interrupt);
    return true;
}

// ---- the argument walk ----

// Another run may be updating the same archive: its result is what this run has to
// build on, so the archive is read only once that run is done. Where the file
// system refuses locks the run goes on unlocked.
void wait_for_other_runs(const std::string& name) {
    constexpr int quiet_wait_ms = 1000;
    if (platform::lock_for_update(name.c_str(), quiet_wait_ms) != platform::UpdateLock::Busy) {
        return;
    }
    std::fprintf(stderr, "waiting for another run to finish with %s\n", name.c_str());
    std::fflush(stderr);
    (void)platform::lock_for_update(name.c_str(), -1);  // Unavailable now: run unlocked
}

void take_archive_argument(const std::string& argument) {
    or_out_of_memory("was processing arguments", [&] {
        // Through a symbolic link the update goes to the file it names,
        // which is read, locked and replaced; the link stays as it is.
        run_state.archive_name = files::file_named_by(archive::archive_name_with_suffix(argument));
    });
    wait_for_other_runs(run_state.archive_name);
    int r = archive::read_archive(archive_state, run_state.archive_name);
    if (settle_interrupted_copy(run_state.archive_name, r)) {
        // The archive is a new file if the copy became a rename: its lock is taken anew.
        wait_for_other_runs(run_state.archive_name);
        archive_state = ArchiveState{};
        r = archive::read_archive(archive_state, run_state.archive_name);
    }
    if (r != Ok) fatal(r, run_state.archive_name);
}

// A name that matched nothing is a warning; any other failure ends the run.
void report_collected(int r, const std::string& argument, const files::Registry& registry) {
    if (r == no_match) {
        warn("name not matched: ", argument);
    } else if (r == ends_the_run) {
        fatal(registry.ending);
    } else if (r != Ok) {
        fatal(r, argument);
    }
}

void take_file_argument(files::Registry& registry, const std::string& argument) {
    report_collected(result_of([&] { return files::expand_argument(registry, argument); }),
                     argument, registry);
}

// Takes the arguments over: each one is released once it is taken, so that a
// response file of many names is not held twice, as words and as names.
void walk_arguments(std::vector<std::string>& arguments) {
    WalkState state = WalkState::AwaitingArchive;
    archive::IndexedEntries old_entries(archive_state);
    // Made once the archive's name is known; its first question takes the
    // archive's status.
    std::optional<files::Registry> registry;
    auto registry_for_run = [&]() -> files::Registry& {
        if (!registry) {
            or_out_of_memory("was processing arguments", [&] {
                registry.emplace(pending_list, old_entries, run_state.archive_name);
            });
        }
        return *registry;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string argument = std::move(arguments[i]);
        if (is_option(argument)) {
            char text[32];
            std::snprintf(text, sizeof text, "no such option: %c", argument[1]);
            fatal(BadArguments, text);
        }
        if (state == WalkState::AwaitingArchive) {
            if (argument == "-") {
                enter_stdout_mode();
            } else {
                take_archive_argument(argument);
            }
            state = WalkState::CollectingFiles;
        } else {
            take_file_argument(registry_for_run(), argument);
        }
    }
    std::vector<std::string>().swap(arguments);
    if (state == WalkState::AwaitingArchive) {
        // No arguments at all: standard input is zipped to standard output.
        enter_stdout_mode();
        std::string standard_input = "-";
        files::Registry& for_stdin = registry_for_run();
        report_collected(result_of([&] { return files::add_name(for_stdin, standard_input); }), "-",
                         for_stdin);
    }
}

// ---- checking the collected names and selecting the work ----

void check_collected_names() {
    int r = result_of([] { return files::check_duplicates(pending_list); });
    if (r == BadArguments) fatal(BadArguments, "cannot repeat names in zip file");
    if (r != Ok) fatal(r, "was processing list of files");

    // Every name is collected: the index has done its job.
    archive_state.index.clear();
    archive_state.index.shrink_to_fit();

    // The temporary file goes next to the archive, so that it can be renamed into
    // its place.
    try {
        const std::string& name = run_state.archive_name;
        std::size_t at = name.rfind('/');
        if (at == std::string::npos) at = name.rfind('\\');
        if (at != std::string::npos) {
            run_state.temp_dir = name.substr(0, at);
        } else if ((at = name.rfind(':')) != std::string::npos) {
            run_state.temp_dir = name.substr(0, at + 1);  // "c:" names a drive's directory
        }
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was processing arguments");
    }
}

void select_work() {
    std::size_t entries_to_pack = 0;
    for (auto& entry : archive_state.entries) {
        if (entry->mark != 1) continue;
        if (files::file_time(entry->disk_name.c_str(), nullptr, nullptr, nullptr) == 0) {
            entry->mark = 0;  // vanished: the old entry is copied unchanged
        } else {
            ++entries_to_pack;
        }
    }
    auto& pending = pending_list.files;
    for (auto file = pending.begin(); file != pending.end();) {
        // A name examined while collecting was there a moment ago; one that vanished
        // since is met at its turn like any file that cannot be opened.
        if (!file->examined &&
            files::file_time(file->disk_name.c_str(), nullptr, nullptr, nullptr) == 0) {
            file = files::drop_pending(pending_list, file);
        } else if (!in_stdout_mode() &&
                   files::compare_names_nocase(file->lookup_name.c_str(),
                                               run_state.archive_name.c_str()) == 0) {
            file = files::drop_pending(pending_list, file);  // an archive is never added to itself
        } else {
            ++file;
        }
    }
    // Nothing has been opened for writing yet, so the old archive is untouched.
    if (entries_to_pack == 0 && pending.empty()) fatal(NothingToDo, run_state.archive_name);
}

// ---- opening the output ----

// Makes sure the archive's name can be written before any work is done. An
// existing file is only opened for update and closed again, never truncated or
// removed, so that a later failure cannot lose it; only a file that did not exist
// is created for the test and removed again.
std::uint32_t probe_archive() {
    const std::string& name = run_state.archive_name;
    const bool existed = !platform::name_is_free(name.c_str());
    std::FILE* probe = platform::open_stream(name.c_str(), existed ? "r+b" : "wb");
    if (probe == nullptr) fatal(CreateFailure, name);
    std::fclose(probe);
    const std::uint32_t attributes = files::get_file_attributes(name.c_str());
    if (!existed) files::remove_file(name.c_str());
    return attributes;
}

std::string fresh_temp_name() {
    std::string name;
    try {
        name = files::make_temp_name(run_state.temp_dir);
    } catch (const std::bad_alloc&) {
        name.clear();
    }
    if (name.empty()) fatal(OutOfMemory, "allocating temp filename");
    return name;
}

// Where it can, the temporary file is created without a name and given its name
// only once it is complete, so that a run killed without warning (SIGKILL, a power
// loss) leaves nothing behind; the name is chosen now all the same, for messages.
bool open_unnamed_output(const std::string& name) {
    std::FILE* output = platform::create_unnamed_beside(name.c_str());
    if (output == nullptr) return false;
    or_out_of_memory("allocating temp filename", [&] { name_unnamed_temp(name); });
    run_state.output = output;
    return true;
}

void open_temporary_output() {
    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = fresh_temp_name();
        if (attempt == 0 && open_unnamed_output(name)) return;
        // Named before it exists, so that an interrupt at any moment finds the name
        // to remove; exclusive creation keeps anything planted at the name from
        // redirecting the write.
        or_out_of_memory("allocating temp filename", [&] { set_temp_name(name); });
        bool name_taken = false;
        std::FILE* output = platform::create_exclusive(name.c_str(), &name_taken);
        if (output != nullptr) {
            run_state.output = output;
            return;
        }
        clear_temp_name();
        if (!name_taken || attempt + 1 == temp_name_attempts) fatal(TempFailure, name);
    }
}

void open_stdout_output() {
    platform::set_binary_mode(1);
    or_out_of_memory("allocating temp filename", [] { set_temp_name("-"); });
    // Offsets count from the archive's first byte; written behind other data the
    // archive would be unreadable, and appending would defeat the rewrite of its
    // local headers in place.
    if (platform::prepare_stdout_for_archive() != 0) {
        fatal(BadArguments, "cannot write zip file behind existing data on standard output");
    }
    run_state.output = platform::open_stdout_stream();
    if (run_state.output == nullptr) fatal(TempFailure, run_state.temp_name);
}

void open_output(RunFiles& run_files) {
    const bool to_stdout = in_stdout_mode();
    if (!to_stdout) run_files.archive_attributes = probe_archive();
    archive_state.output_offset = 0;

    if (to_stdout) {
        open_stdout_output();
    } else {
        if (old_archive_has_content()) {
            run_files.old_archive = platform::open_stream(run_state.archive_name.c_str(), "rb");
            if (run_files.old_archive == nullptr) fatal(MissingArchive, run_state.archive_name);
        }
        open_temporary_output();
    }
    if (std::setvbuf(run_state.output, output_buffer, _IOFBF, io_buffer_bytes) != 0) {
        fatal(OutOfMemory, run_state.temp_name);
    }

    // The preamble is copied together with the unchanged entries that follow it.
    if (!to_stdout) archive::gather_preamble(archive_state, run_files.old_bytes);
    open_include_list();
}

// ---- the two passes ----

// What was packed into memory for the next entry of the passes: by a worker, or
// here for a small file when one thread packs. packed false: the entry is packed
// streaming. known_regular: a regular file when the names were collected.
archive::PackedData packed_in_memory(const ArchiveEntry& entry, bool known_regular) {
    const bool directory = archive::is_stored_as_directory(entry.stored_name);
    if (archive::PackAhead* ahead = run_state.pack_ahead.get(); ahead != nullptr) {
        if (!ahead->has_next()) return {};
        // The long-name list may have changed the stored name since the job was made.
        const bool same_kind = ahead->next_job().stored_as_directory == directory;
        bool wrong_file = false;
        archive::PackedData packed = ahead->take_next(entry.disk_name, wrong_file);
        if (wrong_file) fail_logic("packed ahead for another file");
        return same_kind ? std::move(packed) : archive::PackedData{};
    }
    if (entry.disk_name == "-" || directory) return {};
    archive::PackedData packed;
    const int r = result_of([&] {
        packed = archive::pack_into_memory({entry.disk_name, false, false, known_regular},
                                           run_files_seekable, archive::run_deflater(),
                                           archive::pack_in_place_limit_bytes);
        return Ok;
    });
    return r == Ok ? std::move(packed) : archive::PackedData{};
}

// A file that ran out of memory while packing threads ran is packed again on one
// thread, once they have all given their memory back: the archive is the same on
// any number of threads, so the run fails only where one thread would. That takes
// a file that can be read again from its start and an output that can go back to
// the entry's start; the bytes written there are a start of the same bytes, which
// the new ones cover. OutOfMemory where it cannot.
int pack_again_on_one_thread(ArchiveEntry& entry, std::uint64_t entry_offset,
                             archive::PackOptions options, RunEnding& ending) {
    if (!run_files_seekable || entry.disk_name == "-") return OutOfMemory;
    stop_packing_threads();
    // The archive starts at the output's first byte: its offsets are positions.
    if (!platform::seek_stream(run_state.output, static_cast<std::int64_t>(entry_offset),
                               SEEK_SET)) {
        return OutOfMemory;
    }
    archive_state.output_offset = entry_offset;
    options.parallel_deflater = nullptr;
    const int r = result_of([&] {
        return archive::pack_entry(archive_state, entry, run_state.output, options, ending);
    });
    // The entry has been changed by the first try: it cannot be copied over now.
    return r == OpenFailure || r == no_match ? OutOfMemory : r;
}

// Packs the next entry of the passes, from memory when it could be packed there;
// progress watches it while it streams. A failure that ends the run ends it here.
int pack(ArchiveEntry& entry, const archive::ProgressWatch* progress, bool known_regular = false) {
    RunEnding ending;
    const archive::PackedData packed = packed_in_memory(entry, known_regular);
    const archive::PackOptions options{run_settings.extra_fields_on, run_settings.timezone_set,
                                       packed.packed ? nullptr : streaming_deflater(),
                                       !in_stdout_mode(), progress};
    const bool threads_run = packing_threads_run();
    const std::uint64_t entry_offset = archive_state.output_offset;
    int r = result_of([&] {
        return packed.packed
                   ? archive::write_packed_entry(archive_state, entry, run_state.output, options,
                                                 packed, run_files_seekable, ending)
                   : archive::pack_entry(archive_state, entry, run_state.output, options, ending);
    });
    if (r == OutOfMemory && threads_run) {
        r = pack_again_on_one_thread(entry, entry_offset, options, ending);
    }
    if (r == ends_the_run) fatal(ending);
    return r;
}

// A failed copy of old bytes names the entry it was copying, or for the preamble the
// file at fault.
void copy_failed(int r, const ArchiveEntry* entry) {
    erase_progress();
    if (entry != nullptr) fatal(r, "was copying " + std::string(entry->lookup_name));
    fatal(r, r == TempFailure ? run_state.temp_name : run_state.archive_name);
}

// The old bytes gathered so far go to the new archive, before anything else does.
// They go in pieces, each started on its way to the disk before the next is copied.
void copy_old_bytes(RunFiles& run_files) {
    while (run_files.old_bytes.length != 0) {
        const ArchiveEntry* failed = nullptr;
        const std::uint64_t length_before = run_files.old_bytes.length;
        if (int r =
                archive::copy_gathered(archive_state, run_files.old_bytes, run_files.old_archive,
                                       run_state.output, &failed, archive::copy_piece_bytes);
            r != Ok) {
            copy_failed(r, failed);
        }
        old_bytes_copied(length_before - run_files.old_bytes.length);
        start_early_writeback(run_files);
    }
}

// The entry is copied unchanged, together with the old bytes before it where it
// continues them.
void copy_unchanged(ArchiveEntry& entry, RunFiles& run_files) {
    if (!archive::continues_run(run_files.old_bytes, entry)) copy_old_bytes(run_files);
    archive::gather_entry(archive_state, run_files.old_bytes, entry);
}

// A file that could not be packed (OpenFailure: it cannot be opened; no_match: a
// directory has its name): the system's text after label, then the warnings.
void report_unpacked(int r, std::string_view label, std::string_view name, RunFiles& run_files) {
    const std::string system_text = platform::last_error_text();
    run_files.file_skipped = true;
    end_progress_line();
    if (r == OpenFailure) {
        print_system_error(label, system_text);
        warn("could not open for reading: ", name);
    } else {
        warn("file and directory with the same name: ", name);
    }
}

void pass_over_old_entries(RunFiles& run_files) {
    for (std::size_t index = 0; index < archive_state.entries.size(); ++index) {
        ArchiveEntry& entry = *archive_state.entries[index];
        start_early_writeback(run_files);
        // The stretch before an entry packed again is copied while its line shows.
        if (entry.mark == 1) copy_old_bytes(run_files);
        old_entry_next(archive_state, index);
        if (entry.mark != 1) {
            copy_unchanged(entry, run_files);
            old_entry_copied(entry);
            continue;
        }
        write_message("updating: %s", entry.lookup_name);
        const int r = pack(entry, watch_entry("updating: ", entry.lookup_name));
        if (r == Ok) continue;
        if (r != OpenFailure && r != no_match) {
            end_progress_line();
            fatal(r, "was zipping " + std::string(entry.disk_name));
        }
        // The file cannot be read now: the old entry is kept as it was.
        report_unpacked(r, entry.lookup_name, entry.lookup_name, run_files);
        warn("will just copy entry over: ", entry.lookup_name);
        copy_unchanged(entry, run_files);
        entry.mark = 0;
    }
    copy_old_bytes(run_files);
    erase_progress();
}

ArchiveEntry entry_from_pending(PendingFile& file) {
    try {
        ArchiveEntry entry;
        entry.disk_name = std::move(file.disk_name);
        entry.stored_name = std::move(file.stored_name);
        entry.lookup_name = std::move(file.lookup_name);
        entry.dos_flag = file.dos_flag;
        entry.mark = 1;
        next_long_name(entry);
        return entry;
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was adding files to zip file");
    }
}

void pass_over_new_files(RunFiles& run_files) {
    auto& pending = pending_list.files;
    for (auto file = pending.begin(); file != pending.end();
         file = files::drop_pending(pending_list, file)) {
        start_early_writeback(run_files);
        ArchiveEntry entry = entry_from_pending(*file);
        write_message("  adding: %s", entry.stored_name);
        const int r = pack(entry, watch_entry("  adding: ", entry.stored_name), file->regular);
        if (r == Ok) {
            // Written: from now on the entry is its central header alone.
            try {
                archive::keep_central_header(entry, archive_state.new_records);
            } catch (const std::bad_alloc&) {
                fatal(OutOfMemory, "was adding files to zip file");
            }
            continue;
        }
        if (r != OpenFailure && r != no_match) {
            end_progress_line();
            fatal(r, "was zipping " + std::string(entry.lookup_name));
        }
        // The file is left out of the archive.
        report_unpacked(r, "zip warning", entry.lookup_name, run_files);
    }
}

// ---- finishing ----

// The complete new archive, written without a name, is put on the disk and gets its
// temporary name; false when the data could not be put on the disk (the file is
// named all the same, so that it can be kept). Interrupts are held while the file
// has its name but the handler does not know it yet.
bool name_temporary_file(std::FILE* output) {
    const bool synced = platform::sync_stream(output);
    for (int attempt = 0;; ++attempt) {
        std::string name;
        or_out_of_memory("allocating temp filename", [&] { name = run_state.temp_name; });
        bool name_taken = false;
        platform::hold_interrupts();
        const bool named = platform::give_name(output, name.c_str(), &name_taken);
        if (named) set_temp_name(name);  // no allocation: the name is the same
        platform::release_interrupts();
        if (named) return synced;
        if (!name_taken || attempt + 1 == temp_name_attempts) fatal(TempFailure, name);
        const std::string other = fresh_temp_name();
        or_out_of_memory("allocating temp filename", [&] { name_unnamed_temp(other); });
    }
}

// Closes the new archive; false when its data is known not to be on the disk.
bool close_output() {
    std::FILE* output = run_state.output;
    // A write that failed inside the buffer shows only in the error indicator or
    // at the flush; either way the new archive is incomplete.
    if (std::fflush(output) != 0 || std::ferror(output) != 0)
        fatal(TempFailure, run_state.temp_name);
    // The background sync ends before the file gets its name: joining it waits for
    // the round in progress, and a kill in that wait would leave the named file
    // behind. A round that failed saw an error the final sync won't.
    const bool rounds_synced = platform::end_background_sync();
    const bool named_synced = !run_state.temp_unnamed || name_temporary_file(output);
    const bool synced = named_synced && rounds_synced;
    run_state.output = nullptr;
    if (std::fclose(output) != 0) fatal(TempFailure, run_state.temp_name);
    return synced;
}

void finish_archive(RunFiles& run_files) {
    if (int r = archive::write_central_directory(archive_state, run_state.output); r != Ok) {
        fatal(r, run_state.temp_name);
    }
    if (run_files.old_archive != nullptr) {
        std::fclose(run_files.old_archive);
        run_files.old_archive = nullptr;
    }
    // A file created without a name was synced before it got one; from its naming
    // to the rename only microseconds pass, the one moment a kill leaves it behind.
    const bool named_late = run_state.temp_unnamed;
    const bool synced = close_output();
    if (in_stdout_mode()) {
        clear_temp_name();
        settle_run(earned_status(run_files));
        return;
    }
    // An interrupt waits while the new archive takes the old one's place (in copy
    // mode that is the whole copy through the archive's links) and while a failure
    // keeps it under its temporary name: the handler would otherwise remove the only
    // complete copy of the new archive. The archive's mode is back before it is let in,
    // and from then on it ends the run as the run's normal end would.
    platform::hold_interrupts();
    // Data that did not reach the disk must not take the archive's place.
    // Where a failed copy through the archive's links keeps the new archive, when
    // that is not its temporary name; room for the name is made now.
    std::string kept_as;
    or_out_of_memory("was replacing the original zip file", [&] {
        kept_as.reserve(files::copy_companion_name(run_state.archive_name).size());
    });
    const int r = !synced ? WriteFailure : result_of([&] {
        return files::replace(run_state.archive_name, run_state.temp_name, named_late, &kept_as);
    });
    if (r != Ok) {
        warn("new zip file left as: ", kept_as.empty() ? run_state.temp_name : kept_as);
        clear_temp_name();  // the new archive must survive the fatal error
        fatal(r, "was replacing the original zip file");
    }
    clear_temp_name();
    if (run_files.archive_attributes != 0) {
        files::set_file_attributes(run_state.archive_name.c_str(), run_files.archive_attributes);
    }
    settle_run(earned_status(run_files));
    platform::release_interrupts();
    platform::release_update_lock();
}

}  // namespace

void prescan_pattern_lists(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-') continue;
        const std::size_t letter = argument.find_first_of("ix", 1);
        if (letter == std::string::npos || letter + 1 >= argument.size() ||
            argument[letter + 1] != '@') {
            continue;
        }
        const std::string list_name = argument.substr(letter + 2);
        std::FILE* list = platform::open_stream(list_name.c_str(), "r");
        if (list == nullptr) fatal(OpenFailure, list_name);
        try {
            std::string line;
            for (int c; (c = std::fgetc(list)) != EOF;) {
                if (c != '\n') {
                    line.push_back(static_cast<char>(c));
                } else if (!line.empty()) {
                    pattern_list.push_back(std::move(line));
                    line.clear();
                }
            }
            if (!line.empty()) pattern_list.push_back(std::move(line));
        } catch (const std::bad_alloc&) {
            std::fclose(list);
            fatal(OutOfMemory, "was creating pattern list");
        }
        std::fclose(list);
    }
}

int run(int argc, char** argv) {
    platform::take_native_arguments(argc, argv);
    platform::record_command_line(argc, argv);
    std::vector<std::string> arguments;
    if (!start_up(argc, argv, arguments)) return finish_run(Ok);
    or_out_of_memory("was creating pattern list", [&] { prescan_pattern_lists(arguments); });
    walk_arguments(arguments);
    check_collected_names();
    select_work();

    RunFiles run_files;
    open_output(run_files);
    // A file can be repositioned once anything is written to it; a pipe or device never.
    run_files_seekable = !platform::stream_is_pipe_or_device(run_state.output);
    // The new archive goes to the disk as it grows, so that its final sync is short.
    if (run_files_seekable && !in_stdout_mode()) platform::sync_in_background(run_state.output);
    start_packing_threads(run_files_seekable);
    settle_progress_display();
    pass_over_old_entries(run_files);
    pass_over_new_files(run_files);
    let_packing_threads_go();
    finish_archive(run_files);
    report_include_list();
    return finish_run(earned_status(run_files));
}

}  // namespace tavro::driver
