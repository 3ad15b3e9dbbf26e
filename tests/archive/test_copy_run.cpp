// Gathering the old bytes that go over unchanged and copying them as ranges.
#include "archive/copy_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "driver/run_state.h"
#include "zip_builder.h"

namespace tavro::archive {
namespace {

using test::Bytes;
using test::TestEntry;

class CopyRunTest : public ::testing::Test {
protected:
    void SetUp() override { reset_run_state(); }

    // A preamble, then four entries of different sizes, one with a data descriptor.
    static test::BuiltZip old_archive(std::string_view preamble = std::string(100, 'P')) {
        return test::build_zip({TestEntry{.name = "a", .data = std::string(70000, 'a')},
                                TestEntry{.name = "b/two", .data = "bb", .descriptor = true},
                                TestEntry{.name = "c", .data = std::string(5000, 'c')},
                                TestEntry{.name = "d", .data = ""}},
                               preamble);
    }

    // The old entry i's block, as the old archive holds it.
    static Bytes block_of(const test::BuiltZip& old, std::size_t i) {
        const std::size_t end =
            i + 1 < old.local_offsets.size() ? old.local_offsets[i + 1] : old.central_offset;
        return Bytes(old.bytes.begin() + static_cast<std::ptrdiff_t>(old.local_offsets[i]),
                     old.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }

    // Reads the old archive and keeps its entries in the order given (indices in the
    // old archive's order; one left out leaves a gap between its neighbours).
    void read_in_order(const test::BuiltZip& old, const std::vector<std::size_t>& order) {
        old_name = dir.write("old.zip", old.bytes);
        testing::internal::CaptureStdout();  // the preamble message
        ASSERT_EQ(read_archive(archive_state, old_name), Ok);
        testing::internal::GetCapturedStdout();
        std::vector<std::unique_ptr<ArchiveEntry>> ordered;
        for (std::size_t i : order) ordered.push_back(std::move(archive_state.entries[i]));
        archive_state.entries = std::move(ordered);
    }

    // Copies the preamble and every entry as the driver does, each run in pieces
    // ending on multiples of piece_bytes (0: whole); the result and what a failure
    // names.
    ZipError copy_everything(const std::string& out_name, const ArchiveEntry** failed,
                             std::uint64_t piece_bytes = 0) {
        std::FILE* in = std::fopen(old_name.c_str(), "rb");
        std::FILE* out = std::fopen(out_name.c_str(), "wb");
        EXPECT_TRUE(in && out);
        CopyRun run;
        gather_preamble(archive_state, run);
        ZipError r = Ok;
        for (auto& entry : archive_state.entries) {
            while (r == Ok && !continues_run(run, *entry)) {
                r = copy_gathered(archive_state, run, in, out, failed, piece_bytes);
            }
            if (r != Ok) break;
            gather_entry(archive_state, run, *entry);
        }
        while (r == Ok && run.length != 0) {
            r = copy_gathered(archive_state, run, in, out, failed, piece_bytes);
        }
        std::fclose(in);
        std::fclose(out);
        return r;
    }

    test::ScratchDir dir;
    std::string old_name;
};

// Entries that follow one another in the old archive go as one range, others as
// ranges of their own, whole or in pieces; either way the new archive holds the
// preamble and the blocks in list order, and each entry's offset is where its block
// landed.
TEST_F(CopyRunTest, EveryOrderGivesTheBlocksInListOrder) {
    const auto old = old_archive();
    const std::vector<std::vector<std::size_t>> orders = {
        {0, 1, 2, 3}, {0, 2, 1, 3}, {0, 2, 3}, {3, 2, 1, 0}, {1, 2}};
    for (std::uint64_t piece_bytes : {0, 4096}) {
        for (const auto& order : orders) {
            reset_run_state();
            read_in_order(old, order);
            const std::string new_name = dir.file("new.zip");
            const ArchiveEntry* failed = nullptr;
            ASSERT_EQ(copy_everything(new_name, &failed, piece_bytes), Ok);

            Bytes expected(old.bytes.begin(), old.bytes.begin() + 100);
            for (std::size_t k = 0; k < order.size(); ++k) {
                EXPECT_EQ(archive_state.entries[k]->local_offset, expected.size()) << k;
                test::append(expected, block_of(old, order[k]));
            }
            EXPECT_EQ(archive_state.output_offset, expected.size());
            EXPECT_EQ(test::ScratchDir::read(new_name), expected)
                << order.size() << " entries, pieces of " << piece_bytes;
        }
    }
}

// A failed copy names the entry whose bytes it could not copy, or none for the
// preamble, so that the run's message names what was lost.
TEST_F(CopyRunTest, AFailedCopyNamesWhatItWasCopying) {
    const auto old = old_archive();
    const Bytes cut(old.bytes.begin(),
                    old.bytes.begin() + static_cast<std::ptrdiff_t>(old.local_offsets[1] + 40));
    for (std::uint64_t piece_bytes : {0, 1024}) {
        // The old archive now ends inside the second entry's block.
        reset_run_state();
        read_in_order(old, {0, 1, 2, 3});
        dir.write("old.zip", cut);
        const ArchiveEntry* failed = nullptr;
        EXPECT_EQ(copy_everything(dir.file("new.zip"), &failed, piece_bytes), UnexpectedEnd);
        EXPECT_EQ(failed, archive_state.entries[1].get()) << piece_bytes;
    }
    for (bool preamble : {true, false}) {
        reset_run_state();
        read_in_order(old_archive(preamble ? "PP" : ""), {0, 1, 2, 3});
        const ArchiveEntry* failed = archive_state.entries[3].get();
        testing::internal::CaptureStderr();
        EXPECT_EQ(copy_everything("/dev/full", &failed), TempFailure);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), " fcopy: write error\n");
        EXPECT_EQ(failed, preamble ? nullptr : archive_state.entries[0].get()) << preamble;
    }
}

}  // namespace
}  // namespace tavro::archive
