#pragma once
// The new archive's file, from the probe of the archive's name to the replacement
// of the old archive; the run writes the entries into it in between.
//
// The new archive is always written to a fresh temporary file next to the old one
// (or to standard output) and only takes the old archive's place once it is
// complete; until then the old archive is opened for reading only. Every path that
// ends the run early goes through fatal(), which removes the temporary file, so
// the run's output and temp_name (RunState) always describe exactly what a fatal
// error or an interrupt has to clean up.
#include <cstdint>
#include <cstdio>

#include "archive/records.h"
#include "base/errors.h"
#include "driver/run_state.h"

namespace tavro::driver {

// What the driver keeps for the length of the run besides the shared records.
struct RunFiles {
    std::FILE* old_archive = nullptr;      // open while the new archive is written
    std::uint32_t archive_attributes = 0;  // taken at the probe; 0 when none
    bool archive_existed = false;          // the probe found a file at the name
    bool identity_given = false;           // the output has the archive's owner and mode
    int sync_error = 0;                    // the error of the first sync that failed
    bool file_skipped = false;             // a file named for packing was not readable
};

// The status the run has earned, warnings aside: 18 when a file was left out.
ZipError earned_status(const RunFiles& run_files);

// Opens the new archive's output (run.output): standard output in standard-output
// mode, else a temporary file beside the archive, once the archive's name has proved
// writable (its attributes are kept for the replacement) and the old archive is
// open for reading where records has content. The output gets the run's buffer and
// the include list opens. A failure ends the run, with the old archive untouched.
void open_output(RunState& run, const ArchiveState& records, RunFiles& run_files);

// With the central directory written, closes the old archive and the new one
// (named once it is on the disk, if it was created without a name), and puts the
// new archive in the old one's place; on standard output it settles the run alone.
// Interrupts wait from the replacement until the run is settled. A new archive whose data is
// known not to be on the disk, or whose replacement fails, is kept under its
// temporary name (or the name it was kept as), which a warning tells, and the run
// ends there.
void finish_archive(RunState& run, RunFiles& run_files);

}  // namespace tavro::driver
