#pragma once
// The run-wide records, one of each per process, defined in run_state.cpp. run()
// names them once and hands each step what it works on; besides it only the
// clean-up of a run that ends early (errors.cpp) names them, since fatal() and an
// interrupt come from anywhere and can be handed nothing. Tests reset them with
// reset_run_state().
//
// What the clean-up reaches, and why it must:
// - RunState's output, temp_name and temp_unnamed: the new archive's stream is
//   closed and its temporary file removed, unless it never got a name. The
//   interrupt handler itself reads none of them: it removes the file by a copy of
//   the name errors.cpp keeps for it, as it may not touch the heap, which is why
//   temp_name is set only through set_temp_name, name_unnamed_temp and
//   clear_temp_name (errors.h).
// - The packing threads, which packing_threads.cpp keeps: stop_packing_threads
//   joins them before anything they read goes away.
// - archive_name, temp_dir, the ArchiveState, the PendingList and the pattern
//   list, released at every end of a run. archive_name also answers
//   in_stdout_mode(), which the steps that write ask without being handed it.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "archive/records.h"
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

// True once the archive goes to standard output: a mode the argument walk settles
// before anything is opened, asked by every step that writes.
bool in_stdout_mode();

// Back to the state at process start (for tests).
void reset_run_state();

}  // namespace tavro
