// The run-wide records, one of each per process.
#include "driver/run_state.h"

#include "driver/include_list.h"
#include "files/pending.h"

namespace tavro {

RunState run_state;
RunSettings run_settings;
ArchiveState archive_state;
PendingList pending_list;
std::vector<std::string> pattern_list;

std::FILE* message_stream() {
    return run_state.message_stream != nullptr ? run_state.message_stream : stdout;
}

bool in_stdout_mode() {
    return run_state.archive_name == "-";
}

void reset_run_state() {
    run_state.archive_name.clear();
    run_state.temp_name.clear();
    run_state.temp_unnamed = false;
    run_state.output = nullptr;
    run_state.temp_dir.reset();
    run_state.message_stream = nullptr;
    run_state.warned = false;
    run_state.fatal_depth = 0;
    run_state.ending_status = 0;
    run_settings = RunSettings{};
    archive_state = ArchiveState{};
    pending_list.files.clear();
    pattern_list.clear();
    files::reset_archive_status();
}

}  // namespace tavro
