// Before anything is opened for writing: the names collected are checked, and the
// work is what is left of them once the vanished files and the archive itself are
// taken off.
#include "driver/work_selection.h"

#include <new>
#include <string>

#include "archive/records.h"
#include "driver/errors.h"
#include "driver/out_of_memory.h"
#include "driver/run_state.h"
#include "files/file_services.h"
#include "files/file_times.h"
#include "files/patterns.h"
#include "files/pending.h"
#include "platform/platform.h"

namespace tavro::driver {

void check_collected_names(ArchiveState& records, PendingList& pending, RunState& run) {
    const ZipError r = result_of([&] { return files::check_duplicates(pending); });
    if (r == BadArguments) fatal(BadArguments, "cannot repeat names in zip file");
    if (r != Ok) fatal(r, "was processing list of files");

    // Every name is collected: the index has done its job.
    records.index.clear();
    records.index.shrink_to_fit();

    // The temporary file goes next to the archive, so that it can be renamed into
    // its place.
    try {
        run.temp_dir = files::folder_of_archive(run.archive_name);
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "was processing arguments");
    }
}

void select_work(const std::string& archive_name, ArchiveState& records, PendingList& pending) {
    std::size_t entries_to_pack = 0;
    for (auto& entry : records.entries) {
        if (entry->mark != 1) continue;
        if (files::file_time(entry->disk_name.c_str(), nullptr, nullptr, nullptr) == 0) {
            entry->mark = 0;  // vanished: the old entry is copied unchanged
        } else {
            ++entries_to_pack;
        }
    }
    auto& to_add = pending.files;
    // A file of exactly the archive's name is the archive; one whose name differs
    // only in case is, where nothing has exactly its name (a DOS name): an archive on
    // disk under its own name was told from the files by its status already.
    platform::FileStatus archive_status;
    bool archive_named_exactly =
        !in_stdout_mode() && platform::status_of(archive_name.c_str(), &archive_status);
    for (const PendingFile& file : to_add) {
        archive_named_exactly = archive_named_exactly || file.lookup_name == archive_name;
    }
    const auto names_the_archive = [&](const PendingFile& file) {
        if (in_stdout_mode()) return false;
        if (archive_named_exactly) return file.lookup_name == archive_name;
        return files::compare_names_nocase(file.lookup_name.c_str(), archive_name.c_str()) == 0;
    };
    for (auto file = to_add.begin(); file != to_add.end();) {
        // A name examined while collecting was there a moment ago; one that vanished
        // since is met at its turn like any file that cannot be opened.
        if (!file->examined &&
            files::file_time(file->disk_name.c_str(), nullptr, nullptr, nullptr) == 0) {
            file = files::drop_pending(pending, file);
        } else if (names_the_archive(*file)) {
            file = files::drop_pending(pending, file);  // an archive is never added to itself
        } else {
            ++file;
        }
    }
    // Nothing has been opened for writing yet, so the old archive is untouched.
    if (entries_to_pack == 0 && to_add.empty()) fatal(NothingToDo, archive_name);
}

}  // namespace tavro::driver
