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
#include "archive/entry_index.h"
#include "archive/reader.h"
#include "archive/records.h"
#include "archive/writer.h"
#include "driver/archive_output.h"
#include "driver/entry_packing.h"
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
bool start_up(int argc, char** argv, std::vector<std::string>& arguments, RunState& run) {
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
    run.archive_name.clear();
    clear_temp_name();
    run.output = nullptr;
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

void take_archive_argument(const std::string& argument, std::string& archive_name,
                           ArchiveState& records) {
    std::string named;
    bool followed = false;
    or_out_of_memory("was processing arguments", [&] {
        // Through a symbolic link the update goes to the file it names,
        // which is read, locked and replaced; the link stays as it is.
        named = archive::archive_name_with_suffix(argument);
        followed = files::file_named_by(named, &archive_name);
    });
    // Nothing is read or written through a link that the kernel would not follow.
    if (!followed) fatal(CreateFailure, named);
    wait_for_other_runs(archive_name);
    ZipError r = archive::read_archive(records, archive_name);
    // A read that failed says nothing of the archive: it is never taken for damage.
    // Nor is a name that holds no regular file, which takes no archive.
    if (r == ReadFailure || r == CreateFailure) fatal(r, archive_name);
    if (settle_interrupted_copy(archive_name, r)) {
        // The archive is a new file if the copy became a rename: its lock is taken anew.
        wait_for_other_runs(archive_name);
        records = ArchiveState{};
        r = archive::read_archive(records, archive_name);
    }
    if (r != Ok) fatal(r, archive_name);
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
void walk_arguments(std::vector<std::string>& arguments, RunState& run, ArchiveState& records,
                    PendingList& pending) {
    std::deque<std::string> words;
    or_out_of_memory("was processing arguments", [&] {
        for (std::size_t i = 1; i < arguments.size(); ++i) words.push_back(std::move(arguments[i]));
    });
    std::vector<std::string>().swap(arguments);
    WalkState state = WalkState::AwaitingArchive;
    archive::IndexedEntries old_entries(records);
    // The files found are packed while the rest are still being looked for.
    EarlyPacking early_packing(old_entries);
    // Made once the archive's name is known; its first question takes the
    // archive's status.
    std::optional<files::Registry> registry;
    auto registry_for_run = [&]() -> files::Registry& {
        if (!registry) {
            or_out_of_memory("was processing arguments",
                             [&] { registry.emplace(pending, early_packing, run.archive_name); });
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
                enter_stdout_mode(run.archive_name, records);
            } else {
                take_archive_argument(argument, run.archive_name, records);
            }
            state = WalkState::CollectingFiles;
        } else {
            take_file_argument(registry_for_run(), argument);
        }
    }
    // Every name has claimed its own entry: now the old entries of another letter case.
    or_out_of_memory("was processing arguments",
                     [&] { files::take_entries_of_other_case(pending, early_packing); });
    if (state == WalkState::AwaitingArchive) {
        // No arguments at all: standard input is zipped to standard output.
        enter_stdout_mode(run.archive_name, records);
        std::string standard_input = "-";
        files::Registry& for_stdin = registry_for_run();
        report_collected(result_of([&] { return files::add_name(for_stdin, standard_input); }), "-",
                         for_stdin);
    }
}

// ---- checking the collected names and selecting the work ----

void check_collected_names(RunState& run, ArchiveState& records, PendingList& pending) {
    const ZipError r = result_of([&] { return files::check_duplicates(pending); });
    if (r == BadArguments) fatal(BadArguments, "cannot repeat names in zip file");
    if (r != Ok) fatal(r, "was processing list of files");

    // Every name is collected: the index has done its job.
    records.index.clear();
    records.index.shrink_to_fit();

    // The temporary file goes next to the archive, so that it can be renamed into
    // its place.
    try {
        run.temp_dir = files::folder_of_archive(run.archive_name);
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was processing arguments");
    }
}

void select_work(const std::string& archive_name, ArchiveState& records,
                 PendingList& pending_list) {
    std::size_t entries_to_pack = 0;
    for (auto& entry : records.entries) {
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
        !in_stdout_mode() && platform::status_of(archive_name.c_str(), &archive_status);
    for (const PendingFile& file : pending) {
        archive_named_exactly = archive_named_exactly || file.lookup_name == archive_name;
    }
    const auto names_the_archive = [&](const PendingFile& file) {
        if (in_stdout_mode()) return false;
        if (archive_named_exactly) return file.lookup_name == archive_name;
        return files::compare_names_nocase(file.lookup_name.c_str(), archive_name.c_str()) == 0;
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
    if (entries_to_pack == 0 && pending.empty()) fatal(NothingToDo, archive_name);
}

// ---- the two passes ----

// A file that could not be packed (OpenFailure: it cannot be opened; no_match: a
// directory has its name) is reported, the system's text after label, then the
// warnings; any other failure ends the run, naming the file.
void report_unpacked(Result r, std::string_view label, const NameText& file, std::string_view name,
                     RunFiles& run_files) {
    if (r != OpenFailure && r != no_match) {
        end_progress_line();
        fatal(r.code(), "was zipping " + std::string(file));
    }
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

// The old entry, marked for packing again, is packed from its file; a file that
// cannot be read now leaves the old entry as it was.
void update_old_entry(ArchiveOutput& output, std::size_t index, RunFiles& run_files) {
    ArchiveEntry& entry = *output.records().entries[index];
    output.begin_old_entry(index);
    write_message("updating: %s", entry.lookup_name);
    const Result r = pack(output, entry, watch_entry("updating: ", entry.lookup_name), false);
    if (r == Ok) return;
    report_unpacked(r, entry.lookup_name, entry.disk_name, entry.lookup_name, run_files);
    warn("will just copy entry over: ", entry.lookup_name);
    output.append_unchanged(entry);
    entry.mark = 0;
}

void pass_over_old_entries(ArchiveOutput& output, RunFiles& run_files) {
    const std::size_t count = output.records().entries.size();
    for (std::size_t index = 0; index < count; ++index) {
        if (output.records().entries[index]->mark == 1) {
            update_old_entry(output, index, run_files);
        } else {
            output.copy_over(index);
        }
    }
    output.end_old_entries();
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

// The pending file is packed into a new entry, which from then on is its central
// header alone; a file that cannot be read is left out of the archive.
void add_new_file(ArchiveOutput& output, PendingFile& file, RunFiles& run_files) {
    output.begin_entry();
    ArchiveEntry entry = entry_from_pending(file);
    write_message("  adding: %s", entry.stored_name);
    const Result r =
        pack(output, entry, watch_entry("  adding: ", entry.stored_name), file.regular);
    if (r != Ok) {
        report_unpacked(r, "zip warning", entry.lookup_name, entry.lookup_name, run_files);
        return;
    }
    or_out_of_memory("was adding files to zip file",
                     [&] { archive::keep_central_header(entry, output.records().new_records); });
}

void pass_over_new_files(ArchiveOutput& output, PendingList& pending, RunFiles& run_files) {
    for (auto file = pending.files.begin(); file != pending.files.end();
         file = files::drop_pending(pending, file)) {
        add_new_file(output, *file, run_files);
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
    // The run-wide records are named here alone and handed to each step; the
    // clean-up of a fatal error reaches them by itself (run_state.h).
    RunState& run = run_state;
    ArchiveState& records = archive_state;
    std::vector<std::string> arguments;
    if (!start_up(argc, argv, arguments, run)) return exit_status(finish_run(Ok));
    or_out_of_memory("was creating pattern list", [&] { prescan_pattern_lists(arguments); });
    walk_arguments(arguments, run, records, pending_list);
    check_collected_names(run, records, pending_list);
    select_work(run.archive_name, records, pending_list);

    RunFiles run_files;
    open_output(run, records, run_files);
    ArchiveOutput output(records, run.output, run_files.old_archive, run.archive_name,
                         run.temp_name);
    // The new archive goes to the disk as it grows, so that its final sync is short.
    if (output.seekable() && !in_stdout_mode() && room_for_a_helper_thread()) {
        archive::sync_in_background(run.output);
    }
    start_packing_threads(output.seekable(), records, pending_list);
    settle_progress_display();
    pass_over_old_entries(output, run_files);
    pass_over_new_files(output, pending_list, run_files);
    let_packing_threads_go();
    output.finish();
    finish_archive(run, run_files);
    report_include_list();
    return exit_status(finish_run(earned_status(run_files)));
}

}  // namespace tavro::driver
