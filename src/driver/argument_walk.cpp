// The argument walk: the archive's name first, then the names of the files, each
// collected as it is taken, and the pre-scan of the pattern lists before it.
#include "driver/argument_walk.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/entry_index.h"
#include "archive/reader.h"
#include "archive/records.h"
#include "driver/errors.h"
#include "driver/interrupted_copy.h"
#include "driver/out_of_memory.h"
#include "driver/packing_threads.h"
#include "driver/run_state.h"
#include "driver/stdout_mode.h"
#include "files/discovery.h"
#include "files/file_services.h"
#include "files/pending.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

enum class WalkState { AwaitingArchive, CollectingFiles };

bool is_option(const std::string& argument) {
    return argument.size() >= 2 && argument[0] == '-';
}

// Another run may be updating the same archive: its result is what this run has to
// build on, so the archive is read only once that run is done. Where the file
// system refuses locks the run goes on unlocked.
void wait_for_other_runs(const std::string& name) {
    constexpr int quiet_wait_ms = 1000;
    platform::UpdateLock lock = platform::lock_for_update(name.c_str(), quiet_wait_ms);
    if (lock == platform::UpdateLock::Busy) {
        print_message(stderr, "waiting for another run to finish with %s\n", name.c_str());
        std::fflush(stderr);
        lock = platform::lock_for_update(name.c_str(), -1);  // Unavailable now: run unlocked
    }
    // Refused before any work: the new archive could not take the old one's place.
    if (lock == platform::UpdateLock::InUse) {
        fatal(CreateFailure, name + " is in use by another program");
    }
}

void take_archive_argument(const std::string& argument, std::string& archive_name,
                           ArchiveState& records) {
    std::string named;
    bool followed = false;
    or_out_of_memory("was processing arguments", [&] {
        // Through a symbolic link the update goes to the file it names,
        // which is read, locked and replaced; the link stays as it is.
        named = archive::archive_name_with_suffix(argument);
        followed = files::file_named_by(named, &archive_name);
    });
    // Nothing is read or written through a link that the kernel would not follow.
    if (!followed) fatal(CreateFailure, named);
    wait_for_other_runs(archive_name);
    ZipError r = archive::read_archive(records, archive_name);
    // A read that failed says nothing of the archive: it is never taken for damage.
    // Nor is a name that holds no regular file, which takes no archive.
    if (r == ReadFailure || r == CreateFailure) fatal(r, archive_name);
    if (settle_interrupted_copy(archive_name, r)) {
        // The archive is a new file if the copy became a rename: its lock is taken anew.
        wait_for_other_runs(archive_name);
        records = ArchiveState{};
        r = archive::read_archive(records, archive_name);
    }
    if (r != Ok) fatal(r, archive_name);
}

// A name that matched nothing is a warning; any other failure ends the run.
void report_collected(Result r, const std::string& argument, const files::Registry& registry) {
    if (r == no_match) {
        warn("name not matched: ", argument);
    } else if (r == ends_the_run) {
        fatal(registry.ending);
    } else if (r != Ok) {
        fatal(r.code(), argument);
    }
}

void take_file_argument(files::Registry& registry, const std::string& argument) {
    report_collected(result_of([&] { return files::expand_argument(registry, argument); }),
                     argument, registry);
}

}  // namespace

void walk_arguments(std::vector<std::string>& arguments, std::string& archive_name,
                    ArchiveState& records, PendingList& pending) {
    std::deque<std::string> words;
    or_out_of_memory("was processing arguments", [&] {
        for (std::size_t i = 1; i < arguments.size(); ++i) words.push_back(std::move(arguments[i]));
    });
    std::vector<std::string>().swap(arguments);
    WalkState state = WalkState::AwaitingArchive;
    archive::IndexedEntries old_entries(records);
    // The files found are packed while the rest are still being looked for.
    EarlyPacking early_packing(old_entries);
    // Made once the archive's name is known; its first question takes the
    // archive's status.
    std::optional<files::Registry> registry;
    auto registry_for_run = [&]() -> files::Registry& {
        if (!registry) {
            or_out_of_memory("was processing arguments",
                             [&] { registry.emplace(pending, early_packing, archive_name); });
            registry->new_files = &early_packing;
        }
        return *registry;
    };
    for (; !words.empty(); words.pop_front()) {
        const std::string argument = std::move(words.front());
        if (is_option(argument)) {
            char text[32];
            std::snprintf(text, sizeof text, "no such option: %c", argument[1]);
            fatal(BadArguments, text);
        }
        if (state == WalkState::AwaitingArchive) {
            if (argument == "-") {
                enter_stdout_mode(archive_name, records);
            } else {
                take_archive_argument(argument, archive_name, records);
            }
            state = WalkState::CollectingFiles;
        } else {
            take_file_argument(registry_for_run(), argument);
        }
    }
    // Every name has claimed its own entry: now the old entries of another letter case.
    or_out_of_memory("was processing arguments",
                     [&] { files::take_entries_of_other_case(pending, early_packing); });
    if (state == WalkState::AwaitingArchive) {
        // No arguments at all: standard input is zipped to standard output.
        enter_stdout_mode(archive_name, records);
        std::string standard_input = "-";
        files::Registry& for_stdin = registry_for_run();
        report_collected(result_of([&] { return files::add_name(for_stdin, standard_input); }), "-",
                         for_stdin);
    }
}

void prescan_pattern_lists(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument[0] != '-') continue;
        const std::size_t letter = argument.find_first_of("ix", 1);
        if (letter == std::string::npos || letter + 1 >= argument.size() ||
            argument[letter + 1] != '@') {
            continue;
        }
        const std::string list_name = argument.substr(letter + 2);
        std::FILE* list = platform::open_stream(list_name.c_str(), "r");
        if (list == nullptr) fatal(OpenFailure, list_name);
        try {
            std::string line;
            for (int c; (c = std::fgetc(list)) != EOF;) {
                if (c != '\n') {
                    line.push_back(static_cast<char>(c));
                } else if (!line.empty()) {
                    pattern_list.push_back(std::move(line));
                    line.clear();
                }
            }
            if (!line.empty()) pattern_list.push_back(std::move(line));
        } catch (const std::bad_alloc&) {
            std::fclose(list);
            fatal(OutOfMemory, "was creating pattern list");
        }
        std::fclose(list);
    }
}

}  // namespace tavro::driver
