#pragma once
// The run-wide state: the driver owns it for the whole run, passes what the
// lower layers need down to them, and releases it through the clean-up it
// registers with fatal(). One instance of each, defined in
// run_state.cpp; tests reset them with reset_run_state().
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/pack_ahead.h"
#include "archive/records.h"
#include "compress/parallel_deflater.h"
#include "files/pending.h"

namespace tavro {

struct RunState {
    std::string archive_name;             // empty: none yet; "-" in standard-output mode
    std::string temp_name;                // empty: none; "-" in standard-output mode. Set it only
                                          // through driver::set_temp_name, name_unnamed_temp
                                          // and clear_temp_name.
    bool temp_unnamed = false;            // the file behind temp_name has no name yet
    std::FILE* output = nullptr;          // the new archive's stream while it is open
    std::optional<std::string> temp_dir;  // directory part of archive_name, if any
    // The workers packing ahead of the writer, while they run; none on one thread.
    std::unique_ptr<archive::PackAhead> pack_ahead;
    // The deflater of the entries the writer streams itself, on all the run's
    // threads (streaming_threads), made at the first such entry; none on one thread.
    std::unique_ptr<compress::ParallelDeflater> parallel_deflater;
    unsigned streaming_threads = 1;
    // The two above once packing has ended normally: their idle threads are left to
    // the end of the process, and these are never destroyed.
    archive::PackAhead* idle_pack_ahead = nullptr;
    compress::ParallelDeflater* idle_deflater = nullptr;
};

// Settings fixed at start-up from TZ and only read afterwards.
struct RunSettings {
    bool timezone_set = false;    // TZ is set and not empty
    bool extra_fields_on = true;  // new entries get the extended timestamp field
};

extern RunState run_state;
extern RunSettings run_settings;
extern ArchiveState archive_state;
extern PendingList pending_list;
// The list files opened by the pre-scan of "-i@" / "-x@" arguments.
extern std::vector<std::string> pattern_list;

// True once the archive goes to standard output.
bool in_stdout_mode();

// Back to the state at process start (for tests).
void reset_run_state();

}  // namespace tavro
