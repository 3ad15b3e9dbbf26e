// The run-wide records, one of each per process.
#include "driver/run_state.h"

#include "driver/errors.h"
#include "driver/include_list.h"
#include "driver/packing_threads.h"
#include "files/pending.h"

namespace tavro {

// Holds the state that the run's steps share, derives the output mode from the archive's name
// rather than a separate flag, and restores the defaults between tests.
RunState run_state;
RunSettings run_settings;
ArchiveState archive_state;
PendingList pending_list;
std::vector<std::string> pattern_list;

bool in_stdout_mode() {
    // False while the name is still empty.
    return run_state.archive_name == "-";
}

void reset_run_state() {
    run_state.archive_name.clear();
    run_state.temp_name.clear();
    run_state.temp_unnamed = false;
    run_state.output = nullptr;
    run_state.temp_dir.reset();
    // Joined before the records and the pending list below are emptied, as a running thread may
    // still read them.
    driver::stop_packing_threads();
    run_settings = RunSettings{};
    archive_state = ArchiveState{};
    pending_list.files.clear();
    pattern_list.clear();
    reset_reporting();
    driver::register_fatal_cleanup();
}

}  // namespace tavro
