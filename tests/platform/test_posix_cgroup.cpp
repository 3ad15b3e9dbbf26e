// The container's limits in the thread budget: as root, the test makes a control
// group below the process's own with a memory limit and a CPU quota, and a group
// below that one without limits, runs a child process in the inner group, and
// asks the platform there what it may use. Groups the test made are removed.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t memory_limit = 64 << 20;

bool write_to(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// The process's group in a hierarchy, from /proc/self/cgroup: the line of the
// version 1 controller, or "0::" for version 2 (controller empty).
std::optional<std::string> own_group(const std::string& controller) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool v2 =
            controller.empty() && line.compare(0, first, "0") == 0 && controllers.empty();
        if (v2 || (!controller.empty() &&
                   ("," + controllers + ",").find("," + controller + ",") != std::string::npos)) {
            return line.substr(second + 1);
        }
    }
    return std::nullopt;
}

class ControlGroupTest : public testing::Test {
protected:
    void TearDown() override {
        // Inner groups first; a group goes once the child that was in it is gone.
        for (auto at = made_.rbegin(); at != made_.rend(); ++at) fs::remove(*at);
    }

    // A new group below `parent`, removed at the end.
    fs::path make_group(const fs::path& parent, const std::string& name) {
        const fs::path group = parent / name;
        fs::create_directory(group);
        made_.push_back(group);
        return group;
    }

    // The groups (outer limited, inner not) in every hierarchy the machine has, or
    // the reason it has none the test can use.
    std::string make_groups(std::vector<fs::path>& inner) {
        const std::string name = "tavro-test-" + std::to_string(getpid());
        const fs::path v1_memory = "/sys/fs/cgroup/memory", v1_cpu = "/sys/fs/cgroup/cpu";
        if (fs::exists(v1_memory / "memory.limit_in_bytes") &&
            fs::exists(v1_cpu / "cpu.cfs_quota_us")) {
            const auto memory_path = own_group("memory"), cpu_path = own_group("cpu");
            if (!memory_path || !cpu_path) return "the process is in no memory or cpu group";
            const fs::path memory = make_group(v1_memory.string() + *memory_path, name);
            const fs::path cpu = make_group(v1_cpu.string() + *cpu_path, name);
            if (!write_to(memory / "memory.limit_in_bytes", std::to_string(memory_limit)) ||
                !write_to(cpu / "cpu.cfs_period_us", "100000") ||
                !write_to(cpu / "cpu.cfs_quota_us", "150000")) {
                return "the new version 1 groups take no limits";
            }
            inner = {make_group(memory, "inner"), make_group(cpu, "inner")};
            return "";
        }
        const fs::path unified = "/sys/fs/cgroup";
        const auto path = own_group("");
        if (!fs::exists(unified / "cgroup.controllers") || !path) return "no cgroup file system";
        const fs::path own = unified.string() + *path;
        // A version 2 group gives its children controllers only while it holds no
        // process itself (but for the root); the test leaves its own group as it is.
        std::ifstream controls(own / "cgroup.subtree_control");
        std::string enabled((std::istreambuf_iterator<char>(controls)),
                            std::istreambuf_iterator<char>());
        if (enabled.find("memory") == std::string::npos ||
            enabled.find("cpu") == std::string::npos) {
            return "the process's own version 2 group gives its children no memory and cpu "
                   "controllers";
        }
        const fs::path outer = make_group(own, name);
        if (!write_to(outer / "memory.max", std::to_string(memory_limit)) ||
            !write_to(outer / "cpu.max", "150000 100000") ||
            !write_to(outer / "cgroup.subtree_control", "+memory +cpu")) {
            return "the new version 2 group takes no limits";
        }
        inner = {make_group(outer, "inner")};
        return "";
    }

private:
    std::vector<fs::path> made_;
};

TEST_F(ControlGroupTest, AContainersLimitsBoundTheThreadBudget) {
    if (geteuid() != 0) GTEST_SKIP() << "making a control group needs root";
    std::vector<fs::path> inner;
    if (const std::string reason = make_groups(inner); !reason.empty()) GTEST_SKIP() << reason;

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        bool moved = true;
        for (const fs::path& group : inner) {
            moved = moved && write_to(group / "cgroup.procs", std::to_string(getpid()));
        }
        const std::uint64_t seen[] = {moved, usable_cpu_count(), available_memory_bytes()};
        const bool sent = write(pipe_ends[1], seen, sizeof seen) == sizeof seen;
        _exit(sent ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::uint64_t seen[3] = {};
    const bool received = read(pipe_ends[0], seen, sizeof seen) == sizeof seen;
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(received);
    ASSERT_EQ(seen[0], 1u) << "the child could not enter the new groups";
    // 1.5 CPUs' quota is two CPUs' worth of threads where the machine has them.
    EXPECT_EQ(seen[1], std::thread::hardware_concurrency() >= 2 ? 2u : 1u);
    EXPECT_GT(seen[2], 0u);
    EXPECT_LE(seen[2], memory_limit);
}

}  // namespace
}  // namespace tavro::platform
