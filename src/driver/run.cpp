// The run from the process's arguments to its exit status: start-up, the steps in
// their order, and the two passes that write the entries. The argument walk, the
// selection of the work, the new archive's file (the probe, the temporary file and
// the replacement), its output and the packing of an entry have files of their own.
#include "driver/run.h"

#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/background_sync.h"
#include "archive/records.h"
#include "archive/writer.h"
#include "driver/archive_output.h"
#include "driver/argument_walk.h"
#include "driver/entry_packing.h"
#include "driver/errors.h"
#include "driver/include_list.h"
#include "driver/new_archive_file.h"
#include "driver/out_of_memory.h"
#include "driver/packing_threads.h"
#include "driver/progress.h"
#include "driver/run_state.h"
#include "driver/screens.h"
#include "driver/startup.h"
#include "driver/work_selection.h"
#include "files/pending.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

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
    walk_arguments(arguments, run.archive_name, records, pending_list);
    check_collected_names(records, pending_list, run);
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
