// The limits of the control groups the process runs in (a container's memory and
// CPU quota), read from the cgroup file system: version 2's memory.max and cpu.max,
// version 1's memory.limit_in_bytes and cpu.cfs_quota_us. A limit set on any group
// above the process's own counts as well, so every level up to the mount is read.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix_support.h"

namespace tavro::platform::posix {
namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// One hierarchy the process is in: the folder of its own group, and the mount's
// folder, the highest level that can be read.
struct GroupFolder {
    std::string own;
    std::string top;
};

std::optional<std::string> first_line(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<std::uint64_t> number_in(const std::string& file) {
    const auto line = first_line(file);
    if (!line) return std::nullopt;
    std::istringstream words(*line);
    std::uint64_t value = 0;
    if (!(words >> value)) return std::nullopt;
    return value;
}

// The value of a "name value" line of a statistics file such as memory.stat.
std::optional<std::uint64_t> statistic(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == name) return value;
    }
    return std::nullopt;
}

bool has_word(const std::string& list, const std::string& word) {
    std::istringstream words(list);
    std::string each;
    while (std::getline(words, each, ',')) {
        if (each == word) return true;
    }
    return false;
}

// The process's groups and the mounts, read once for each question the run asks:
// the kernel writes /proc/self/mountinfo out anew at every read, and reading it
// once for each hierarchy was most of the time it took to count the run's threads.
struct GroupTables {
    std::string groups;  // /proc/self/cgroup
    std::string mounts;  // /proc/self/mountinfo
};

std::string whole_file(const char* name) {
    std::ifstream in(name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

GroupTables read_group_tables() {
    return {whole_file("/proc/self/cgroup"), whole_file("/proc/self/mountinfo")};
}

// The folder of the process's group in the hierarchy of controller (version 1), or
// in the unified one (version 2) when controller is empty; nullopt when the process
// is in no such hierarchy or it is not mounted.
std::optional<GroupFolder> group_folder(const GroupTables& tables, const std::string& controller) {
    // /proc/self/cgroup: "id:controllers:path", with "0::path" for version 2.
    std::istringstream groups(tables.groups);
    std::string line;
    std::optional<std::string> path;
    while (std::getline(groups, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool wanted = controller.empty()
                                ? line.compare(0, first, "0") == 0 && controllers.empty()
                                : has_word(controllers, controller);
        if (wanted) path = line.substr(second + 1);
    }
    if (!path) return std::nullopt;

    // /proc/self/mountinfo: "id parent dev root mount options - type source super".
    std::istringstream mounts(tables.mounts);
    while (std::getline(mounts, line)) {
        std::istringstream words(line);
        std::string id, parent, device, root, mount, word;
        if (!(words >> id >> parent >> device >> root >> mount)) continue;
        while (words >> word && word != "-") {
        }
        std::string type, source, options;
        if (!(words >> type >> source >> options)) continue;
        const bool fits = controller.empty() ? type == "cgroup2"
                                             : type == "cgroup" && has_word(options, controller);
        if (!fits) continue;
        // The mount shows the hierarchy from root on (a container sees its own group
        // as "/"); the process's path lies below it.
        std::string below = *path;
        if (root != "/") {
            if (below.compare(0, root.size(), root) != 0) continue;
            below = below.substr(root.size());
        }
        if (!below.empty() && below.back() == '/') below.pop_back();
        return GroupFolder{mount + below, mount};
    }
    return std::nullopt;
}

// The folders from the process's group up to the mount, own group first.
std::vector<std::string> levels(const GroupFolder& group) {
    std::vector<std::string> folders;
    std::string folder = group.own;
    while (true) {
        folders.push_back(folder);
        if (folder.size() <= group.top.size()) break;
        folder.erase(folder.rfind('/'));
    }
    return folders;
}

// What a group may still take: its limit less its use, where the files it has read
// and not touched again (the inactive page cache) count as free, since the kernel
// takes them back before it ends a process.
std::uint64_t left_under(std::uint64_t limit, std::uint64_t used, std::uint64_t inactive_file) {
    used -= std::min(used, inactive_file);
    return used < limit ? limit - used : 1;
}

std::uint64_t memory_left_v2(const GroupFolder& group) {
    std::uint64_t left = unlimited;
    for (const std::string& folder : levels(group)) {
        const auto limit = number_in(folder + "/memory.max");  // "max": none
        const auto used = number_in(folder + "/memory.current");
        if (!limit || !used) continue;
        const auto inactive = statistic(folder + "/memory.stat", "inactive_file");
        left = std::min(left, left_under(*limit, *used, inactive.value_or(0)));
    }
    return left;
}

std::uint64_t memory_left_v1(const GroupFolder& group) {
    // No limit reads as the largest multiple of the page size.
    constexpr std::uint64_t no_limit_from = std::uint64_t{1} << 62;
    std::uint64_t left = unlimited;
    for (const std::string& folder : levels(group)) {
        const auto limit = number_in(folder + "/memory.limit_in_bytes");
        const auto used = number_in(folder + "/memory.usage_in_bytes");
        if (!limit || !used || *limit >= no_limit_from) continue;
        const auto inactive = statistic(folder + "/memory.stat", "total_inactive_file");
        left = std::min(left, left_under(*limit, *used, inactive.value_or(0)));
    }
    return left;
}

// CPUs' worth of a quota per period, rounded up; unlimited for none.
std::uint64_t cpus_of_quota(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return unlimited;
    return static_cast<std::uint64_t>((quota + period - 1) / period);
}

std::uint64_t cpu_quota_v2(const GroupFolder& group) {
    std::uint64_t cpus = unlimited;
    for (const std::string& folder : levels(group)) {
        // cpu.max: "quota period", the quota "max" for none.
        const auto line = first_line(folder + "/cpu.max");
        if (!line) continue;
        std::istringstream words(*line);
        std::int64_t quota = 0, period = 0;
        if (words >> quota >> period) cpus = std::min(cpus, cpus_of_quota(quota, period));
    }
    return cpus;
}

std::uint64_t cpu_quota_v1(const GroupFolder& group) {
    std::uint64_t cpus = unlimited;
    for (const std::string& folder : levels(group)) {
        std::ifstream quota_file(folder + "/cpu.cfs_quota_us");
        std::ifstream period_file(folder + "/cpu.cfs_period_us");
        std::int64_t quota = 0, period = 0;
        if (quota_file >> quota && period_file >> period) {
            cpus = std::min(cpus, cpus_of_quota(quota, period));
        }
    }
    return cpus;
}

}  // namespace

std::uint64_t control_group_memory_left_bytes() {
    std::uint64_t left = unlimited;
    const GroupTables tables = read_group_tables();
    if (const auto unified = group_folder(tables, "")) {
        left = std::min(left, memory_left_v2(*unified));
    }
    if (const auto memory = group_folder(tables, "memory")) {
        left = std::min(left, memory_left_v1(*memory));
    }
    return left == unlimited ? 0 : left;
}

unsigned control_group_cpu_limit() {
    std::uint64_t cpus = unlimited;
    const GroupTables tables = read_group_tables();
    if (const auto unified = group_folder(tables, ""))
        cpus = std::min(cpus, cpu_quota_v2(*unified));
    if (const auto cpu = group_folder(tables, "cpu")) cpus = std::min(cpus, cpu_quota_v1(*cpu));
    if (cpus == unlimited) return 0;
    return static_cast<unsigned>(
        std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

}  // namespace tavro::platform::posix
