#pragma once
// Between the argument walk and the output: the names collected are checked and the
// work is selected. Nothing has been opened for writing yet, so a failure here
// leaves the old archive untouched.
#include <string>

#include "archive/records.h"
#include "driver/run_state.h"
#include "files/pending.h"

namespace tavro::driver {

// Two names for one stored name end the run. The records' index goes, its job
// done, and run.temp_dir becomes the folder of the archive, where the temporary
// file is made.
void check_collected_names(ArchiveState& records, PendingList& pending, RunState& run);

// An old entry marked for packing again whose file vanished is copied over as it
// was; a pending file that vanished since it was found, or that names the archive,
// is dropped. "Nothing to do!" when no work is left.
void select_work(const std::string& archive_name, ArchiveState& records, PendingList& pending);

}  // namespace tavro::driver
