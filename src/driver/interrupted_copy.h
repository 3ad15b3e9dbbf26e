#pragma once
// A copy of the new archive through a hard-linked archive's links that a kill cut
// short: the archive holds new bytes at its start and old ones behind them, and
// the complete new archive waits beside it under its copy companion's name. The
// next run on the archive meets it before doing anything else.
#include <string>

#include "base/errors.h"

namespace tavro::driver {

// Looks for the companion of archive_name once the archive has been read with
// read_result (never a read that failed: that says nothing of the archive). Only a
// regular file reached without a link, the archive owner's and without a second
// name, can be a run's companion; anything else there is left alone with a warning
// that names it. The archive read as sound: a companion with the same bytes is the
// rest of a copy that was done and is removed; any other complete archive is moved
// aside to a temporary name, which a warning gives, so that it can never be taken
// for the archive later. The archive failed its check: the companion is said, and,
// when it reads as a complete archive itself and the damaged archive is what a
// copy from it leaves when cut short, the copy is finished from it (true: the
// archive must be read again). Ends the run when the copy fails.
bool settle_interrupted_copy(const std::string& archive_name, ZipError read_result);

}  // namespace tavro::driver
