// The new archive's output as the passes drive it: old bytes gathered go out before
// anything else is written, whatever the order of the calls.
#include "driver/archive_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive/zip_builder.h"
#include "base/errors.h"
#include "driver/run_state.h"

namespace tavro::driver {
namespace {

using test::Bytes;
using test::TestEntry;

class ArchiveOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        old = test::build_zip({TestEntry{.name = "a", .data = std::string(3000, 'a')},
                               TestEntry{.name = "b", .data = "bb"},
                               TestEntry{.name = "c", .data = std::string(500, 'c')}},
                              "PRE");
        old_name = dir.write("old.zip", old.bytes);
        testing::internal::CaptureStdout();  // the preamble message
        EXPECT_EQ(archive::read_archive(archive_state, old_name), Ok);
        testing::internal::GetCapturedStdout();
        in = std::fopen(old_name.c_str(), "rb");
        out = std::fopen(dir.file("new.zip").c_str(), "w+b");
        ASSERT_TRUE(in && out);
    }
    void TearDown() override {
        std::fclose(in);
        std::fclose(out);
        reset_run_state();
    }

    Bytes block_of(std::size_t i) const {
        const std::size_t end =
            i + 1 < old.local_offsets.size() ? old.local_offsets[i + 1] : old.central_offset;
        return Bytes(old.bytes.begin() + static_cast<std::ptrdiff_t>(old.local_offsets[i]),
                     old.bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }

    test::BuiltZip old;
    test::ScratchDir dir;
    std::string old_name;
    std::string temp_name = "ziTEST";
    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
};

// Written in an entry's place: what a packer would, advancing output_offset.
void write_entry(ArchiveOutput& output, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), output.entry_stream());
    output.records().output_offset += bytes.size();
}

// The preamble and the copies gathered before an entry go ahead of it, and those
// after it behind it, each entry's offset where its block landed.
TEST_F(ArchiveOutputTest, GatheredBytesGoBeforeTheEntryBegun) {
    ArchiveOutput output(archive_state, out, in, old_name, temp_name);
    output.copy_over(0);
    output.begin_old_entry(1);
    write_entry(output, "NEW");
    output.copy_over(2);
    output.end_old_entries();
    std::fflush(out);

    Bytes expected(old.bytes.begin(), old.bytes.begin() + 3);
    test::append(expected, block_of(0));
    test::append(expected, std::string("NEW"));
    EXPECT_EQ(archive_state.entries[2]->local_offset, expected.size());
    test::append(expected, block_of(2));
    EXPECT_EQ(output.offset(), expected.size());
    EXPECT_EQ(test::ScratchDir::read(dir.file("new.zip")), expected);
}

// Asking for the stream while bytes are gathered is a fault of the caller, caught
// before a byte lands out of place.
TEST_F(ArchiveOutputTest, TheStreamIsRefusedWhileBytesAreGathered) {
    EXPECT_EXIT(
        {
            ArchiveOutput output(archive_state, out, in, old_name, temp_name);
            output.copy_over(0);
            write_entry(output, "NEW");
        },
        testing::ExitedWithCode(exit_status(LogicError)),
        "Internal logic error \\(an entry written before the old bytes ahead of it\\)");
}

}  // namespace
}  // namespace tavro::driver
