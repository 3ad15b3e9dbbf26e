// The end of a run: early through fatal() or an interrupt, or normal.
#include "driver/errors.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "archive/background_sync.h"
#include "driver/packing_threads.h"
#include "driver/progress.h"
#include "driver/run_state.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// The interrupt handler may not touch the heap, so the temporary file's name is
// also kept here, ready for unlink(2). A name that does not fit is not kept. On
// Windows the handler runs on a thread of its own: the flag is set with release
// once the name is in place and taken with acquire, lock-free, as a signal
// handler may use it too.
constexpr std::size_t signal_name_bytes = 4096;
char signal_temp_name[signal_name_bytes];
std::atomic<bool> signal_temp_name_set{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The status the run ends with once its archive is in place; -1 until then.
std::atomic<int> settled_status{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Removes the temporary file if nobody has yet, and the placeholder of an archive
// the run was creating; async-signal-safe. Taking the flag and clearing it is one
// step, so that of two threads only one removes the name.
void remove_temp_file_raw() {
    platform::remove_update_placeholder();
    if (!signal_temp_name_set.exchange(false, std::memory_order_acq_rel)) return;
    platform::remove_file_raw(signal_temp_name);
}

// The end of every run, early or normal: the names and records go.
void forget_run() {
    run_state.temp_dir.reset();
    run_state.archive_name.clear();
    archive_state.comment.clear();
    release_lists();
}

}  // namespace

void name_unnamed_temp(const std::string& name) {
    signal_temp_name_set.store(false, std::memory_order_release);
    run_state.temp_name = name;
    run_state.temp_unnamed = true;
}

void set_temp_name(const std::string& name) {
    signal_temp_name_set.store(false, std::memory_order_release);
    run_state.temp_name = name;
    run_state.temp_unnamed = false;
    // "-" is standard output: nothing to remove.
    if (name != "-" && name.size() < signal_name_bytes) {
        // A handler that took the flag before it was cleared may still be reading the
        // old name (on Windows, on its own thread): it is let in only around the copy.
        platform::hold_interrupts();
        std::memcpy(signal_temp_name, name.c_str(), name.size() + 1);
        signal_temp_name_set.store(true, std::memory_order_release);
        platform::release_interrupts();
    }
}

void clear_temp_name() {
    signal_temp_name_set.store(false, std::memory_order_release);
    run_state.temp_name.clear();
    run_state.temp_unnamed = false;
}

void release_lists() {
    pending_list.files.clear();
    archive_state.index.clear();
    archive_state.entries.clear();
    archive_state.new_records.clear();
    pattern_list.clear();
}

void register_fatal_cleanup() {
    set_fatal_cleanup(end_run_early, remove_temp_file_raw);
}

void end_run_early() {
    // The workers stop before anything they might read goes away.
    stop_packing_threads();
    archive::end_background_sync();  // it syncs the output by its descriptor
    // No archive is created: the name is free again, for the runs that wait for it.
    platform::remove_update_placeholder();
    if (!run_state.temp_name.empty()) {
        if (run_state.output != nullptr) {
            std::FILE* output = run_state.output;
            run_state.output = nullptr;
            std::fclose(output);
        }
        // A signal now would find the file removed but its name still kept, and
        // remove it a second time, or whatever has taken the name since.
        platform::hold_interrupts();
        // "-" is standard output, and a file that never got its name vanishes by itself.
        if (run_state.temp_name != "-" && !run_state.temp_unnamed) {
            files::remove_file(run_state.temp_name.c_str());
        }
        clear_temp_name();
        platform::release_interrupts();
    }

    forget_run();
}

ZipError finish_run(ZipError status) {
    forget_run();
    return warnings_issued() ? OpenFailure : status;
}

void settle_run(ZipError status) {
    settled_status.store(exit_status(warnings_issued() ? OpenFailure : status),
                         std::memory_order_release);
}

void on_interrupt(int) {
    // Runs on top of whatever the program was doing: only async-signal-safe calls.
    if (const int settled = settled_status.load(std::memory_order_acquire); settled >= 0) {
        platform::exit_now(settled);
    }
    if (!first_entry_into_fatal(Interrupted)) end_again();
    // The file goes first; the report then waits for standard error only so long.
    remove_temp_file_raw();
    erase_progress_raw();
    static constexpr char line[] = "\nzip error: Interrupted (aborting)\n";
    platform::write_stderr_bounded(line, sizeof line - 1);
    platform::exit_now(exit_status(Interrupted));
}

}  // namespace tavro::driver
