// The archive on standard output: chosen by the argument walk before any old
// archive could be named, so there is nothing to read and nothing to replace.
#include "driver/stdout_mode.h"

#include <cstdio>
#include <new>
#include <string>

#include "archive/reader.h"
#include "driver/errors.h"
#include "platform/platform.h"

namespace tavro::driver {

void enter_stdout_mode(std::string& archive_name, ArchiveState& records) {
    // Progress text must not mix with the archive bytes.
    set_message_stream(stderr);
    if (platform::stdout_is_terminal()) fatal(BadArguments, "cannot write zip file to terminal");
    try {
        archive_name.assign(1, '-');
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was processing arguments");
    }
    // "-" reads as no archive: no entries, no preamble, no comment.
    if (ZipError r = archive::read_archive(records, archive_name); r != Ok) {
        fatal(r, archive_name);
    }
}

}  // namespace tavro::driver
