#pragma once
// The failures deflate_file meets the same way on every deflater, one thread or the
// run's parallel one (none: the one-thread deflater).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "archive/packer.h"
#include "archive/run_ending.h"
#include "compress/deflate_support.h"
#include "compress/parallel_deflater.h"

namespace tavro::test {

// Reading a directory fails: the input ends there, and the error is kept for the
// packer's warning.
inline void expect_a_read_error_to_end_the_input(compress::ParallelDeflater* parallel) {
    deflate_test::OutputSink sink(deflate_test::Output::Pipe);
    archive::InputState input_state;
    input_state.input_handle = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(input_state.input_handle, 0);
    ArchiveEntry entry;
    entry.internal_attributes = 0xFFFF;
    std::uint16_t method = 8;
    std::uint64_t size = 0;
    RunEnding ending;
    ASSERT_EQ(
        archive::deflate_file(entry, input_state, sink.stream(), method, size, ending, parallel),
        Ok);
    close(input_state.input_handle);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(sink.finish(), (deflate_test::Bytes{0x03, 0x00}));
    EXPECT_EQ(input_state.input_count, 0u);
    EXPECT_EQ(input_state.running_crc, 0u);
    // The packer warns about it once the data is written.
    EXPECT_TRUE(input_state.read_failed);
    EXPECT_EQ(input_state.read_error, EISDIR);
}

// Deflates `bytes` of text into a device that is always full, which ends the run
// with a write error: the body of a death test.
inline void deflate_into_a_full_device(std::size_t bytes, compress::ParallelDeflater* parallel) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    std::setvbuf(full, nullptr, _IONBF, 0);
    deflate_test::InputSource source(deflate_test::text_bytes(bytes, 3));
    archive::InputState input_state;
    input_state.input_handle = source.descriptor();
    ArchiveEntry entry;
    std::uint16_t method = 8;
    std::uint64_t size = 0;
    RunEnding ending;
    (void)as_the_run_ends(
        archive::deflate_file(entry, input_state, full, method, size, ending, parallel), ending);
}

}  // namespace tavro::test
