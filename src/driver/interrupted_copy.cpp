// The next run's part in a copy through an archive's links that a kill cut short.
#include "driver/interrupted_copy.h"

#include <new>
#include <optional>

#include "archive/reader.h"
#include "archive/records.h"
#include "base/errors.h"
#include "files/file_services.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// The archive's folder, where the temporary files of its runs lie.
std::optional<std::string> folder_of(const std::string& archive_name) {
    const std::size_t slash = archive_name.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return archive_name.substr(0, slash);
}

// The companion is the complete new archive when it reads as one: its end record,
// central directory and every local header where they say. Its faults are not the
// run's: they are not reported.
bool proves_complete(const std::string& companion) {
    const QuietWarnings quiet;
    ArchiveState state;
    return archive::read_archive(state, companion) == Ok;
}

// The archive is sound, so the companion is not needed to repair it; kept under a
// fresh temporary name, it can never be copied over a later state of the archive.
// A file there that is no archive is not the run's, and stays.
void move_companion_aside(const std::string& archive_name, const std::string& companion) {
    if (files::same_contents(archive_name.c_str(), companion.c_str())) {
        files::remove_file(companion.c_str());  // the copy was done: only its end was cut
        return;
    }
    if (!proves_complete(companion)) return;
    const std::string aside = files::make_temp_name(folder_of(archive_name));
    if (!aside.empty() && platform::rename_to_free_name(companion.c_str(), aside.c_str())) {
        warn("new zip file of an interrupted copy left as: ", aside);
    } else {
        warn("new zip file of an interrupted copy left as: ", companion);
    }
}

bool finish_copy(const std::string& archive_name, const std::string& companion) {
    warn("finishing interrupted copy from: ", companion);
    // As in any replacement, an interrupt waits for the copy.
    platform::hold_interrupts();
    // A rename (the other links are gone) brings the companion's own mode along.
    const std::uint32_t mode = files::get_file_attributes(archive_name.c_str());
    std::string kept_as;
    const int r = files::replace(archive_name, companion, true, &kept_as);
    if (r == Ok && mode != 0) files::set_file_attributes(archive_name.c_str(), mode);
    platform::release_interrupts();
    if (r != Ok) {
        warn("new zip file left as: ", kept_as.empty() ? companion : kept_as);
        fatal(r, "was replacing the original zip file");
    }
    return true;
}

}  // namespace

bool settle_interrupted_copy(const std::string& archive_name, int read_result) {
    try {
        const std::string companion = files::copy_companion_name(archive_name);
        platform::FileStatus status;
        if (!platform::status_of(companion.c_str(), &status) || !status.is_regular) return false;
        if (read_result == Ok) {
            move_companion_aside(archive_name, companion);
            return false;
        }
        // Only a damaged archive is repaired; one that could not be read at all is not.
        if (read_result != BadStructure && read_result != UnexpectedEnd) return false;
        if (!proves_complete(companion)) {
            warn("cannot finish interrupted copy from: ", companion);
            return false;
        }
        return finish_copy(archive_name, companion);
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was reading the zip file");
    }
}

}  // namespace tavro::driver
