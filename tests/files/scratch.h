#pragma once
// A clean run and a scratch directory that is the current directory while a test
// runs, so that discovery sees relative names exactly as a user's run would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/entry_index.h"
#include "driver/errors.h"
#include "driver/run_state.h"
#include "files/patterns.h"
#include "files/pending.h"

namespace tavro::files::testing_support {

namespace fs = std::filesystem;

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        unsetenv("LFN");
        // ctest runs the tests of one program side by side: one directory each.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("tavro-files-" + std::to_string(getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
        reset_run_state();
        unsetenv("LFN");
    }

    static void write_file(const std::string& name, const std::string& contents = "x") {
        fs::path path(name);
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(name, std::ios::binary) << contents;
    }
    static std::string read_file(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void make_dir(const std::string& name) { fs::create_directories(name); }

    // An old entry of the archive, as the reader leaves it: disk_name is its
    // lookup_name until the entry is marked.
    static ArchiveEntry& add_archive_entry(const std::string& stored_name) {
        auto entry = std::make_unique<ArchiveEntry>();
        entry->stored_name = stored_name;
        entry->lookup_name = stored_name;
        entry->disk_name = stored_name;
        ArchiveEntry& added = *entry;
        archive_state.entries.push_back(std::move(entry));
        archive::build_index(archive_state);
        return added;
    }

    static std::vector<std::string> pending_disk_names() {
        std::vector<std::string> names;
        for (const auto& file : pending_list.files) names.push_back(file.disk_name);
        return names;
    }

    // The run's registry over the global lists, made at its first use with the
    // archive name of that moment; fresh_registry() forgets it.
    Registry& registry() {
        if (!registry_) registry_.emplace(pending_list, old_entries_, run_state.archive_name);
        return *registry_;
    }
    void fresh_registry() { registry_.reset(); }
    OldEntries& old_entries() { return old_entries_; }

    fs::path dir_;

private:
    archive::IndexedEntries old_entries_{archive_state};
    std::optional<Registry> registry_;
    fs::path previous_;
};

}  // namespace tavro::files::testing_support
