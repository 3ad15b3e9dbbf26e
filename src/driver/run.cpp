// The run from the process's arguments to its exit status. The new archive's file
// it writes the entries into (the probe, the temporary file, the write-back and the
// replacement) is new_archive_file.cpp's.
#include "driver/run.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/background_sync.h"
#include "archive/copy_run.h"
#include "archive/entry_index.h"
#include "archive/memory_packer.h"
#include "archive/packer.h"
#include "archive/reader.h"
#include "archive/records.h"
#include "archive/writer.h"
#include "driver/errors.h"
#include "driver/include_list.h"
#include "driver/interrupted_copy.h"
#include "driver/new_archive_file.h"
#include "driver/out_of_memory.h"
#include "driver/packing_threads.h"
#include "driver/progress.h"
#include "driver/run_state.h"
#include "driver/screens.h"
#include "driver/startup.h"
#include "driver/stdout_mode.h"
#include "files/discovery.h"
#include "files/file_services.h"
#include "files/file_times.h"
#include "files/patterns.h"
#include "files/pending.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

enum class WalkState { AwaitingArchive, CollectingFiles };

// Whether the new archive's output can be repositioned, settled once it is open.
bool run_files_seekable = false;

bool is_option(const std::string& argument) {
    return argument.size() >= 2 && argument[0] == '-';
}

void write_message(const char* format, const NameText& text) {
    print_message(message_stream(), format, text.c_str());
    std::fflush(message_stream());
}

void end_progress_line() {
    put_message(message_stream(), "\n");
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
    platform::UpdateLock lock = platform::lock_for_update(name.c_str(), quiet_wait_ms);
    if (lock == platform::UpdateLock::Busy) {
        print_message(stderr, "waiting for another run to finish with %s\n", name.c_str());
        std::fflush(stderr);
        lock = platform::lock_for_update(name.c_str(), -1);  // Unavailable now: run unlocked
    }
    // Refused before any work: the new archive could not take the old one's place.
    if (lock == platform::UpdateLock::InUse) {
        fatal(CreateFailure, name + " is in use by another program");
    }
}

void take_archive_argument(const std::string& argument) {
    std::string named;
    bool followed = false;
    or_out_of_memory("was processing arguments", [&] {
        // Through a symbolic link the update goes to the file it names,
        // which is read, locked and replaced; the link stays as it is.
        named = archive::archive_name_with_suffix(argument);
        followed = files::file_named_by(named, &run_state.archive_name);
    });
    // Nothing is read or written through a link that the kernel would not follow.
    if (!followed) fatal(CreateFailure, named);
    wait_for_other_runs(run_state.archive_name);
    ZipError r = archive::read_archive(archive_state, run_state.archive_name);
    // A read that failed says nothing of the archive: it is never taken for damage.
    // Nor is a name that holds no regular file, which takes no archive.
    if (r == ReadFailure || r == CreateFailure) fatal(r, run_state.archive_name);
    if (settle_interrupted_copy(run_state.archive_name, r)) {
        // The archive is a new file if the copy became a rename: its lock is taken anew.
        wait_for_other_runs(run_state.archive_name);
        archive_state = ArchiveState{};
        r = archive::read_archive(archive_state, run_state.archive_name);
    }
    if (r != Ok) fatal(r, run_state.archive_name);
}

// A name that matched nothing is a warning; any other failure ends the run.
void report_collected(Result r, const std::string& argument, const files::Registry& registry) {
    if (r == no_match) {
        warn("name not matched: ", argument);
    } else if (r == ends_the_run) {
        fatal(registry.ending);
    } else if (r != Ok) {
        fatal(r.code(), argument);
    }
}

void take_file_argument(files::Registry& registry, const std::string& argument) {
    report_collected(result_of([&] { return files::expand_argument(registry, argument); }),
                     argument, registry);
}

// Takes the arguments over: each one is released once it is taken, room and
// all, so that a response file of many names is not held twice, as words and as
// names (with their packing begun beside them).
void walk_arguments(std::vector<std::string>& arguments) {
    std::deque<std::string> words;
    or_out_of_memory("was processing arguments", [&] {
        for (std::size_t i = 1; i < arguments.size(); ++i) words.push_back(std::move(arguments[i]));
    });
    std::vector<std::string>().swap(arguments);
    WalkState state = WalkState::AwaitingArchive;
    archive::IndexedEntries old_entries(archive_state);
    // The files found are packed while the rest are still being looked for.
    EarlyPacking early_packing(old_entries);
    // Made once the archive's name is known; its first question takes the
    // archive's status.
    std::optional<files::Registry> registry;
    auto registry_for_run = [&]() -> files::Registry& {
        if (!registry) {
            or_out_of_memory("was processing arguments", [&] {
                registry.emplace(pending_list, early_packing, run_state.archive_name);
            });
            registry->new_files = &early_packing;
        }
        return *registry;
    };
    for (; !words.empty(); words.pop_front()) {
        const std::string argument = std::move(words.front());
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
    // Every name has claimed its own entry: now the old entries of another letter case.
    or_out_of_memory("was processing arguments",
                     [&] { files::take_entries_of_other_case(pending_list, early_packing); });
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
    const ZipError r = result_of([] { return files::check_duplicates(pending_list); });
    if (r == BadArguments) fatal(BadArguments, "cannot repeat names in zip file");
    if (r != Ok) fatal(r, "was processing list of files");

    // Every name is collected: the index has done its job.
    archive_state.index.clear();
    archive_state.index.shrink_to_fit();

    // The temporary file goes next to the archive, so that it can be renamed into
    // its place.
    try {
        run_state.temp_dir = files::folder_of_archive(run_state.archive_name);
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
    // A file of exactly the archive's name is the archive; one whose name differs
    // only in case is, where nothing has exactly its name (a DOS name): an archive on
    // disk under its own name was told from the files by its status already.
    platform::FileStatus archive_status;
    bool archive_named_exactly =
        !in_stdout_mode() && platform::status_of(run_state.archive_name.c_str(), &archive_status);
    for (const PendingFile& file : pending) {
        archive_named_exactly = archive_named_exactly || file.lookup_name == run_state.archive_name;
    }
    const auto names_the_archive = [&](const PendingFile& file) {
        if (in_stdout_mode()) return false;
        if (archive_named_exactly) return file.lookup_name == run_state.archive_name;
        return files::compare_names_nocase(file.lookup_name.c_str(),
                                           run_state.archive_name.c_str()) == 0;
    };
    for (auto file = pending.begin(); file != pending.end();) {
        // A name examined while collecting was there a moment ago; one that vanished
        // since is met at its turn like any file that cannot be opened.
        if (!file->examined &&
            files::file_time(file->disk_name.c_str(), nullptr, nullptr, nullptr) == 0) {
            file = files::drop_pending(pending_list, file);
        } else if (names_the_archive(*file)) {
            file = files::drop_pending(pending_list, file);  // an archive is never added to itself
        } else {
            ++file;
        }
    }
    // Nothing has been opened for writing yet, so the old archive is untouched.
    if (entries_to_pack == 0 && pending.empty()) fatal(NothingToDo, run_state.archive_name);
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
    // Without the memory to pack it there, the entry streams as a larger one does.
    try {
        return archive::pack_into_memory({entry.disk_name, false, false, known_regular},
                                         run_files_seekable, archive::run_deflater(),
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
Result pack_again_on_one_thread(ArchiveEntry& entry, std::uint64_t entry_offset,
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
    const Result r = result_of([&] {
        return archive::pack_entry(archive_state, entry, run_state.output, options, ending);
    });
    // The entry has been changed by the first try: it cannot be copied over now.
    return r == OpenFailure || r == no_match ? OutOfMemory : r;
}

// Packs the next entry of the passes, from memory when it could be packed there;
// progress watches it while it streams. A failure that ends the run ends it here:
// what comes back is Ok, OpenFailure, no_match or a code for fatal().
Result pack(ArchiveEntry& entry, const archive::ProgressWatch* progress,
            bool known_regular = false) {
    RunEnding ending;
    const archive::PackedData packed = packed_in_memory(entry, known_regular);
    // A directory has no data to stream: made for a tree's first folder, the parallel
    // deflater started all its threads on the writer's time for nothing.
    const bool streams = !packed.packed && !archive::is_stored_as_directory(entry.stored_name);
    const archive::PackOptions options{run_settings.extra_fields_on, run_settings.timezone_set,
                                       streams ? streaming_deflater() : nullptr, !in_stdout_mode(),
                                       progress};
    const bool threads_run = packing_threads_run();
    const std::uint64_t entry_offset = archive_state.output_offset;
    Result r = result_of([&]() -> Result {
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
void copy_failed(ZipError r, const ArchiveEntry* entry) {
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
        if (ZipError r =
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
void report_unpacked(Result r, std::string_view label, std::string_view name, RunFiles& run_files) {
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
        const Result r = pack(entry, watch_entry("updating: ", entry.lookup_name));
        if (r == Ok) continue;
        if (r != OpenFailure && r != no_match) {
            end_progress_line();
            fatal(r.code(), "was zipping " + std::string(entry.disk_name));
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
        const Result r = pack(entry, watch_entry("  adding: ", entry.stored_name), file->regular);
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
            fatal(r.code(), "was zipping " + std::string(entry.lookup_name));
        }
        // The file is left out of the archive.
        report_unpacked(r, "zip warning", entry.lookup_name, run_files);
    }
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
    platform::hold_standard_descriptors();
    platform::take_native_arguments(argc, argv);
    platform::record_command_line(argc, argv);
    std::vector<std::string> arguments;
    if (!start_up(argc, argv, arguments)) return exit_status(finish_run(Ok));
    or_out_of_memory("was creating pattern list", [&] { prescan_pattern_lists(arguments); });
    walk_arguments(arguments);
    check_collected_names();
    select_work();

    RunFiles run_files;
    open_output(run_files);
    // A file can be repositioned once anything is written to it; a pipe or device never.
    run_files_seekable = !platform::stream_is_pipe_or_device(run_state.output);
    // The new archive goes to the disk as it grows, so that its final sync is short.
    if (run_files_seekable && !in_stdout_mode() && room_for_a_helper_thread()) {
        archive::sync_in_background(run_state.output);
    }
    start_packing_threads(run_files_seekable);
    settle_progress_display();
    pass_over_old_entries(run_files);
    pass_over_new_files(run_files);
    let_packing_threads_go();
    finish_archive(run_files);
    report_include_list();
    return exit_status(finish_run(earned_status(run_files)));
}

}  // namespace tavro::driver
