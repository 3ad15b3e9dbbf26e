#pragma once
// The driver's part of ending a run: the temporary file's name, the release of
// the run's records (registered as fatal()'s clean-up), the normal end of a run
// and the interrupt handler.
#include <string>

#include "base/errors.h"

namespace tavro::driver {

// Registers end_run_early as fatal()'s clean-up, and the removal of a temporary
// file it has not come to yet as the clean-up of a later entry.
void register_fatal_cleanup();
// Closes and removes the temporary file, forgets the run's names and releases the
// lists: what an early end must leave behind.
void end_run_early();

// The normal end of a run that wrote its archive: releases everything and returns
// OpenFailure (18) when any warning was issued, else status: the run's exit status.
ZipError finish_run(ZipError status);
// Releases the pending list, the entry list and the pattern list.
void release_lists();

// Handler for SIGINT and SIGTERM: async-signal-safe; removes the temporary file,
// prints the "zip error" line for Interrupted with "aborting", exits with 9. While
// fatal() runs, it ends the run the way a second entry into fatal() does. Once the
// run is settled it ends the process quietly with the settled status.
void on_interrupt(int signal);

// The new archive is complete in its place (or on standard output): from now on an
// interrupt ends the run with status, 18 if a warning was issued, as its normal end
// would, and never reports an abort that did not happen.
void settle_run(ZipError status);

// The temporary file's name goes through these two, so that the interrupt handler
// always finds the name to remove in a fixed buffer.
void set_temp_name(const std::string& name);
// The name that a temporary file created without one will get when it is complete:
// messages use it, but nothing is removed under it.
void name_unnamed_temp(const std::string& name);
void clear_temp_name();

}  // namespace tavro::driver
