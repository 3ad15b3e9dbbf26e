// The next run's part in a copy through an archive's links that a kill cut short.
#include "driver/interrupted_copy.h"

#include <algorithm>
#include <new>
#include <vector>

#include "archive/reader.h"
#include "archive/records.h"
#include "base/errors.h"
#include "files/archive_replacement.h"
#include "files/file_services.h"
#include "files/file_times.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// A run's companion is its own temporary file under a new name: a regular file,
// the archive owner's, with no name but that one. Anything else at the name (a
// link, a file of another user's, a second name of some other file) was put there
// by someone else, in a folder others may write, and is never read as the archive.
bool may_be_companion(const platform::FileStatus& archive, const platform::FileStatus& found) {
    return found.is_regular && found.owner == archive.owner && found.link_count == 1;
}

bool same_file(const platform::FileStatus& a, const platform::FileStatus& b) {
    return a.device == b.device && a.serial == b.serial;
}

// The companion is the complete new archive when it reads as one: its end record,
// central directory and every local header where they say. Its faults are not the
// run's: they are not reported.
bool proves_complete(const std::string& companion, ArchiveState& state) {
    const QuietWarnings quiet;
    return archive::read_archive(state, companion) == Ok;
}

// Whether the damaged archive is what a copy from the companion leaves when it is
// cut short. That copy writes the companion's bytes over the archive from its first
// byte on and cuts the archive to the companion's size last; so the archive holds
// the companion's bytes up to the point where the copy stopped, and behind it
// either nothing (the archive had grown to there), or the whole companion is there
// and only the cut is missing, or the rest of the archive the companion was made
// from: its own end record and central directory, untouched by the copy, whose
// entries check out wherever the copy had not reached them, and which list no
// entry the companion lacks, since a run never removes one. A later state of the
// archive damaged otherwise, beside an older companion, shows none of these.
bool proves_copy_cut_short(const std::string& archive_name, const std::string& companion,
                           const ArchiveState& companion_state) {
    files::SharedStart start;
    if (!files::compare_contents(archive_name.c_str(), companion.c_str(), &start)) return false;
    const std::uint64_t cut = start.shared;
    if (cut == 0) return false;  // the copy had written nothing
    if (cut == start.first_size || cut == start.second_size) return true;
    std::vector<std::string> names;
    if (!archive::intact_from(archive_name, cut, &names)) return false;
    std::vector<std::string> companion_names;
    for (const auto& entry : companion_state.entries) {
        companion_names.emplace_back(entry->stored_name.c_str(), entry->stored_name.size());
    }
    std::sort(companion_names.begin(), companion_names.end());
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return std::binary_search(companion_names.begin(), companion_names.end(), name);
    });
}

// The archive is sound, so the companion is not needed to repair it; kept under a
// fresh temporary name, it can never be copied over a later state of the archive.
// A file there that is no archive is not the run's, and stays.
void move_companion_aside(const std::string& archive_name, const std::string& companion) {
    files::SharedStart start;
    if (files::compare_contents(archive_name.c_str(), companion.c_str(), &start) &&
        start.shared == start.first_size && start.shared == start.second_size) {
        files::remove_file(companion.c_str());  // the copy was done: only its end was cut
        return;
    }
    ArchiveState state;
    if (!proves_complete(companion, state)) return;
    const std::string aside = files::make_temp_name(files::folder_of_archive(archive_name));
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
    const ZipError r = files::replace(archive_name, companion, true, &kept_as);
    if (r == Ok && mode != 0) files::set_file_attributes(archive_name.c_str(), mode);
    platform::release_interrupts();
    if (r != Ok) {
        warn("new zip file left as: ", kept_as.empty() ? companion : kept_as);
        fatal(r, "was replacing the original zip file");
    }
    return true;
}

}  // namespace

bool settle_interrupted_copy(const std::string& archive_name, ZipError read_result) {
    try {
        const std::string companion = files::copy_companion_name(archive_name);
        platform::FileStatus found;
        if (!platform::status_of_name(companion.c_str(), &found)) return false;  // none there
        platform::FileStatus archive;
        const bool ours =
            platform::status_of(archive_name.c_str(), &archive) && may_be_companion(archive, found);
        if (read_result == Ok) {
            if (ours) {
                move_companion_aside(archive_name, companion);
            } else {
                warn("not the new zip file of an interrupted copy, left alone: ", companion);
            }
            return false;
        }
        // Only a damaged archive is repaired; one that could not be read at all is not.
        if (read_result != BadStructure && read_result != UnexpectedEnd) return false;
        ArchiveState state;
        platform::FileStatus still;
        if (!ours || !proves_complete(companion, state) ||
            !proves_copy_cut_short(archive_name, companion, state) ||
            !platform::status_of_name(companion.c_str(), &still) || !same_file(found, still)) {
            warn("cannot finish interrupted copy from: ", companion);
            return false;
        }
        return finish_copy(archive_name, companion);
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was reading the zip file");
    }
}

}  // namespace tavro::driver
