// Command-line arguments -> registered names: plain names are examined, wildcards
// in any path component are expanded by searching the directories on disk.
#include "files/discovery.h"

#include "base/errors.h"
#include "files/names.h"
#include "files/patterns.h"
#include "files/pending.h"

namespace tavro::files {
namespace {

void turn_backslashes(std::string& name) {
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
}

bool is_dot_entry(const std::string& name) {
    return name == "." || name == "..";
}

// The start of the last component of path[wild_start, wild_end): one past the last
// "/" before its final character, or wild_start.
std::size_t last_component_start(const std::string& path, std::size_t wild_start,
                                 std::size_t wild_end) {
    for (std::size_t at = wild_end - 1; at > wild_start; --at) {
        if (path[at - 1] == '/') return at;
    }
    return wild_start;
}

constexpr std::size_t no_such_name = std::string::npos;

// Where the wild part of an argument begins: after its drive prefix, if any.
// Where a colon only ends a drive letter, the first ":" ends the prefix and a
// second one makes a name that cannot exist (no_such_name); elsewhere only a ":"
// as the second character is a prefix, as the name mapping takes it, and any
// other ":" belongs to the name.
std::size_t drive_prefix_length(const std::string& path) {
    if (platform::colons_in_file_names) return path.size() >= 2 && path[1] == ':' ? 2 : 0;
    const std::size_t colon = path.find(':');
    if (colon == std::string::npos) return 0;
    if (path.find(':', colon + 1) != std::string::npos) return no_such_name;
    return colon + 1;
}

// A name that vanished between the directory search and the status query may
// still be an entry of the archive: mark what it names there.
Result mark_vanished_entries(Registry& registry, const std::string& name) {
    const std::string pattern = to_internal_name(name, false, nullptr);
    return registry.old_entries.mark_matching(pattern) ? Ok : no_match;
}

// A name whose status was just taken: the file itself, or a directory's own entry.
Result add_examined_name(Registry& registry, std::string& name,
                         const platform::FileStatus& status) {
    // A backslash in a found name becomes a separator: the name registered is then
    // another than the one examined.
    const bool examined_as_named = name.find('\\') == std::string::npos;
    turn_backslashes(name);
    if (!status.is_directory) {
        return register_name(registry, name, false, &status, examined_as_named);
    }
    // "." is the current directory itself: there is no entry to store for it.
    if (name == "." || name == "/.") return Ok;
    std::string directory_entry = name;
    if (directory_entry.back() != '/') directory_entry += '/';
    // Only the directory's own entry: its contents are not visited.
    return register_name(registry, directory_entry, true, &status, examined_as_named);
}

}  // namespace

Result expand_argument(Registry& registry, std::string_view argument) {
    if (argument == "-") return register_name(registry, "-", false);
    std::string path(argument);
    // From here on a backslash is a separator, never an escape of the matcher.
    turn_backslashes(path);
    const std::size_t wild_start = drive_prefix_length(path);
    if (wild_start == no_such_name) return no_match;
    if (wild_start != 0 && wild_start == path.size())
        path += '.';  // "C:" is that drive's directory
    return expand_path(registry, path, wild_start);
}

Result expand_path(Registry& registry, std::string& path, std::size_t wild_start) {
    if (has_wildcard(path.c_str() + wild_start) == nullptr) {
        platform::FileStatus status;
        if (!platform::status_without_device(path.c_str(), &status)) return no_match;
        std::string name = path;
        return add_examined_name(registry, name, status);
    }

    // The deepest directory of the path that can be searched: the directory
    // part, then its parent, up to the current directory.
    platform::DirSearch search;
    std::size_t cut = path.size();
    Result r = no_match;
    do {
        cut = last_component_start(path, wild_start, cut);
        r = open_dir_search(path.substr(0, cut), search);
    } while (r == no_match && cut != wild_start);
    if (r != Ok) return r;

    const std::size_t slash = path.find('/', cut + 1);
    const bool has_rest = slash != std::string::npos;
    const std::string component = path.substr(cut, has_rest ? slash - cut : std::string::npos);
    const std::string rest = has_rest ? path.substr(slash + 1) : std::string();

    // A component without wildcards that is no searchable directory names nothing.
    if (has_wildcard(component.c_str()) == nullptr) return no_match;

    std::string result = path.substr(0, cut);
    const std::size_t directory_length = result.size();
    bool matched = false;
    do {
        const std::string& entry = search.name;
        if (is_dot_entry(entry) || !match_file_name(component.c_str(), entry.c_str())) {
            continue;
        }
        result += entry;
        if (has_rest) {
            result += '/';
            const std::size_t rest_start = result.size();
            result += rest;
            r = expand_path(registry, result, rest_start);
        } else {
            r = add_name(registry, result);
        }
        result.resize(directory_length);
        if (r == Ok) {
            matched = true;
        } else if (r != no_match) {
            return r;
        }
    } while (platform::find_next(search));
    return r == no_match && matched ? Ok : r;
}

Result open_dir_search(const std::string& directory, platform::DirSearch& search) {
    std::string pattern = directory;
    if (!pattern.empty() && pattern.back() == ':') pattern += '.';
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    // "*.*" makes find-first deliver every entry, whatever its name.
    pattern += "*.*";
    return platform::find_first(pattern.c_str(), search) ? Ok : no_match;
}

Result add_name(Registry& registry, std::string& name) {
    if (name == "-") return register_name(registry, name, false);
    if (name.empty()) return no_match;
    platform::FileStatus status;
    if (!platform::status_without_device(name.c_str(), &status))
        return mark_vanished_entries(registry, name);
    return add_examined_name(registry, name, status);
}

}  // namespace tavro::files
