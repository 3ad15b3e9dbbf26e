// Packing ahead: results in job order across released blocks of jobs, the byte
// bound held while the writer waits, a file larger than the limit or a failing one
// met at its own turn, a job order that differs from the writer's, workers that
// cannot all start, and a pack-ahead destroyed while its workers are busy. The
// sanitizer builds see what a worker touches after its job was taken.
#include "archive/pack_ahead.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/zip_builder.h"

namespace tavro::archive {
namespace {

TEST(PackAhead, ResultsComeInJobOrderAcrossReleasedBlocks) {
    test::ScratchDir dir;
    constexpr std::size_t job_count = 2 * 4096 + 37;
    std::vector<PackJob> jobs;
    std::vector<std::string> contents(job_count);
    std::vector<std::string> names(job_count);
    for (std::size_t i = 0; i < job_count; ++i) {
        // A real file now and then, the others left to the writer, so that the
        // workers race through whole blocks.
        if (i % 997 == 0) {
            contents[i] = "file " + std::to_string(i) + " text text text text\n";
            names[i] = dir.write(std::to_string(i) + ".txt",
                                 test::Bytes(contents[i].begin(), contents[i].end()));
            jobs.push_back({names[i], false, false});
        } else {
            names[i] = "left/" + std::to_string(i);
            jobs.push_back({names[i], false, true});
        }
    }
    PackAhead ahead(std::move(jobs), 3, true);
    for (std::size_t i = 0; i < job_count; ++i) {
        ASSERT_TRUE(ahead.has_next());
        ASSERT_EQ(ahead.next_job().disk_name, names[i]);
        bool wrong_file = true;
        const PackedData packed = ahead.take_next(names[i], wrong_file);
        ASSERT_FALSE(wrong_file);
        ASSERT_EQ(packed.packed, i % 997 == 0 && ahead.worker_count() != 0) << i;
        if (packed.packed) {
            EXPECT_EQ(packed.crc, test::crc_of(contents[i])) << i;
            EXPECT_EQ(packed.input_count, contents[i].size()) << i;
        }
    }
    EXPECT_FALSE(ahead.has_next());
}

std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Waits until the workers have packed what the bound lets them and are idle.
void let_workers_settle(PackAhead& ahead) {
    std::uint64_t before = ~0ull;
    for (int i = 0; i < 100 && ahead.held_bytes() != before; ++i) {
        before = ahead.held_bytes();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Noise does not shrink, and to a pipe it is not stored raw: the data a worker
// packs comes out a little larger than the file. However long the writer waits,
// the results never hold more than the bound.
TEST(PackAhead, TheByteBoundHoldsWhileTheWriterWaits) {
    test::ScratchDir dir;
    constexpr std::uint64_t limit = 64 << 10;
    std::vector<PackJob> jobs;
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 24; ++i) {
        contents.push_back(noise(limit - 1000, i));
        jobs.push_back({dir.write(std::to_string(i),
                                  test::Bytes(contents.back().begin(), contents.back().end())),
                        false, false, true});
    }
    PackAhead ahead(jobs, 2, false, {limit});
    ASSERT_EQ(ahead.worker_count(), 2u);
    let_workers_settle(ahead);
    EXPECT_GT(ahead.held_bytes(), 0u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_LE(ahead.held_bytes(), ahead.byte_cap()) << i;
        bool wrong_file = true;
        const PackedData packed = ahead.take_next(jobs[i].disk_name, wrong_file);
        ASSERT_FALSE(wrong_file);
        ASSERT_TRUE(packed.packed) << i;
        EXPECT_GT(packed.written.compressed_size, contents[i].size()) << i;
        EXPECT_EQ(packed.crc, test::crc_of(contents[i])) << i;
        if (i % 8 == 0) let_workers_settle(ahead);
    }
    EXPECT_EQ(ahead.held_bytes(), 0u);
}

// What a worker cannot pack is left to the writer, at the file's own turn: a file
// that is gone (the writer meets the failure itself), and a file that turns out
// larger than the limit (its size told nothing: /proc/self/maps says 0). A read
// error is the file's own result: the bytes before it, and the error to warn of.
// The limit lies just above the text's size: a process's map is longer than that
// on any system, also the few lines an emulator such as qemu-user writes for a
// static program (623 bytes for one on i386, where 1024 let the map through).
TEST(PackAhead, WhatAWorkerCannotPackIsMetAtItsOwnTurn) {
    if (!std::filesystem::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc";
    test::ScratchDir dir;
    const std::string text = "some text some text some text\n";
    const std::string plain = dir.write("plain.txt", test::Bytes(text.begin(), text.end()));
    std::vector<PackJob> jobs = {
        {plain, false, false, true},
        {dir.file("gone.txt"), false, false, true},
        {"/proc/self/maps", false, false, true},
        {"/proc/self/mem", false, false, true},
        {plain, false, false, true},
    };
    PackAhead ahead(jobs, 3, true, {64});
    const bool packed_as_expected[] = {true, false, false, true, true};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        bool wrong_file = true;
        const PackedData packed = ahead.take_next(jobs[i].disk_name, wrong_file);
        ASSERT_FALSE(wrong_file);
        EXPECT_EQ(packed.packed, packed_as_expected[i]) << i;
        EXPECT_EQ(packed.written.read_failed, i == 3) << i;
        if (i == 3) {
            EXPECT_EQ(packed.written.read_error, EIO);
            EXPECT_EQ(packed.input_count, 0u);
        }
        if (i == 0 || i == 4) {
            EXPECT_EQ(packed.crc, test::crc_of(text)) << i;
        }
    }
}

// The writer names the file it packs next; a job for another file is noticed and
// nothing is taken, so no file's bytes go out under another's name.
TEST(PackAhead, AJobForAnotherFileIsNoticed) {
    test::ScratchDir dir;
    const std::string a = "the first file\n", b = "the second file, another text\n";
    std::vector<PackJob> jobs = {
        {dir.write("a.txt", test::Bytes(a.begin(), a.end())), false, false, true},
        {dir.write("b.txt", test::Bytes(b.begin(), b.end())), false, false, true},
    };
    PackAhead ahead(jobs, 2, true);
    bool wrong_file = false;
    const PackedData none = ahead.take_next(jobs[1].disk_name, wrong_file);
    EXPECT_TRUE(wrong_file);
    EXPECT_FALSE(none.packed);
    ASSERT_EQ(ahead.next_job().disk_name, jobs[0].disk_name);
    const PackedData first = ahead.take_next(jobs[0].disk_name, wrong_file);
    EXPECT_FALSE(wrong_file);
    EXPECT_EQ(first.crc, test::crc_of(a));
    const PackedData second = ahead.take_next(jobs[1].disk_name, wrong_file);
    EXPECT_FALSE(wrong_file);
    EXPECT_EQ(second.crc, test::crc_of(b));
}

// Jobs that come while the workers run, past a block of jobs, start a worker each
// up to the thread count; once the list is closed the writer gets the results of
// the jobs kept, in order, and passes over the dropped ones (a result waiting, a
// job nobody took up), to the end of the list.
TEST(PackAhead, JobsAddedWhileWorkersRunComeInOrderLessTheDropped) {
    test::ScratchDir dir;
    constexpr std::size_t job_count = 4096 + 300;
    std::vector<std::string> contents(job_count);
    std::vector<NameText> names(job_count);
    PackAhead ahead(3, true);
    for (std::size_t i = 0; i < job_count; ++i) {
        contents[i] = "file " + std::to_string(i) + " " + std::string(i % 50, 'x') + "\n";
        names[i] = dir.write(std::to_string(i) + ".txt",
                             test::Bytes(contents[i].begin(), contents[i].end()));
        ahead.add_job({names[i], false, false, true});
        EXPECT_EQ(ahead.worker_count(), std::min<std::size_t>(3, i + 1));
    }
    const auto dropped = [&](std::size_t i) { return i % 7 == 3 || i + 5 > job_count; };
    std::size_t asked = 0;
    ahead.close_jobs([&](const NameText& name) {
        EXPECT_EQ(name, names[asked]);
        return !dropped(asked++);
    });
    EXPECT_EQ(asked, job_count);
    for (std::size_t i = 0; i < job_count; ++i) {
        if (dropped(i)) continue;
        ASSERT_TRUE(ahead.has_next());
        ASSERT_EQ(ahead.next_job().disk_name, names[i]);
        bool wrong_file = true;
        if (i % 7 == 4) {
            // Past a dropped job, the writer still names the file it packs.
            (void)ahead.take_next(names[i - 1], wrong_file);
            ASSERT_TRUE(wrong_file);
        }
        const PackedData packed = ahead.take_next(names[i], wrong_file);
        ASSERT_FALSE(wrong_file);
        ASSERT_TRUE(packed.packed) << i;
        EXPECT_EQ(packed.crc, test::crc_of(contents[i])) << i;
    }
    EXPECT_FALSE(ahead.has_next());
}

// Workers that cannot start (no memory for a thread, or no thread) leave fewer
// workers, or none, and the results still come in order; the workers that did
// start are never left joinable.
TEST(PackAhead, WorkersThatCannotStartLeaveFewer) {
    test::ScratchDir dir;
    const std::string text = "a text to pack, a text to pack\n";
    std::vector<PackJob> jobs;
    for (int i = 0; i < 6; ++i) {
        jobs.push_back({dir.write(std::to_string(i), test::Bytes(text.begin(), text.end())), false,
                        false, true});
    }
    struct Case {
        void (*before_start)(unsigned);
        unsigned workers;
    };
    const Case cases[] = {
        {[](unsigned worker) {
             if (worker == 2) throw std::bad_alloc();
         },
         2},
        {[](unsigned worker) {
             if (worker == 1) throw std::system_error(EAGAIN, std::generic_category());
         },
         1},
        {[](unsigned) { throw std::bad_alloc(); }, 0},
    };
    for (const Case& c : cases) {
        PackAhead ahead(jobs, 4, true, {pack_ahead_limit_bytes, c.before_start});
        EXPECT_EQ(ahead.worker_count(), c.workers);
        for (const PackJob& job : jobs) {
            bool wrong_file = true;
            const PackedData packed = ahead.take_next(job.disk_name, wrong_file);
            ASSERT_FALSE(wrong_file);
            EXPECT_EQ(packed.packed, c.workers != 0);
            if (packed.packed) {
                EXPECT_EQ(packed.crc, test::crc_of(text));
            }
        }
    }
}

// A run that ends early (a fatal error) destroys the pack-ahead with its workers in
// the middle of their files: they stop after the file in hand, and nothing is
// touched after it is gone.
TEST(PackAhead, DestroyedWhileWorkersAreBusy) {
    test::ScratchDir dir;
    std::vector<PackJob> jobs;
    for (unsigned i = 0; i < 32; ++i) {
        const std::string content = noise(1 << 20, i);
        jobs.push_back({dir.write(std::to_string(i), test::Bytes(content.begin(), content.end())),
                        false, false, true});
    }
    for (int taken = 0; taken < 3; ++taken) {
        PackAhead ahead(jobs, 4, true);
        for (int i = 0; i < taken; ++i) {
            bool wrong_file = true;
            (void)ahead.take_next(jobs[static_cast<std::size_t>(i)].disk_name, wrong_file);
            ASSERT_FALSE(wrong_file);
        }
    }
}

}  // namespace
}  // namespace tavro::archive
