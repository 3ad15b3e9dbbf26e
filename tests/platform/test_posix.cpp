// The POSIX platform layer: attribute emulation, directory search, exclusive
// creation, the command tail, the long-name switch, the syncs, the range copy and
// the start of threads.
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty scratch directory, makes real files, links, FIFOs or subdirectories in
// it as needed, calls the platform functions and compares their answers with fixed values. SetUp
// builds the directory before each test and TearDown deletes it with its contents, so no file
// passes from one test to the next. The environment, the recorded command line and the background
// sync belong to the process instead, so the tests that use them put them back to an idle state
// themselves.
class PlatformTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process reuse the same name, and a crashed run may have left it behind, hence the
        // removal before the creation.
        dir = fs::temp_directory_path() / ("tavro-platform-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string touch(const std::string& name) {
        std::string full = (dir / name).string();
        // The unnamed stream is closed at the end of this statement, so the file already holds its
        // one byte when the path is returned. Later checks count on that size of 1.
        std::ofstream(full) << "x";
        return full;
    }
    fs::path dir;
};

TEST(PlatformMemory, ZeroPagesAreZeroWritableAndGivenBack) {
    constexpr std::size_t bytes = 600 << 10;
    auto* pages = static_cast<unsigned char*>(take_zero_pages(bytes));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(std::count(pages, pages + bytes, 0), static_cast<std::ptrdiff_t>(bytes));
    pages[0] = 1;
    pages[bytes - 1] = 2;
    EXPECT_EQ(pages[0] + pages[bytes - 1], 3);
    release_zero_pages(pages, bytes);
    release_zero_pages(nullptr, bytes);  // nothing taken, nothing given back
}

TEST_F(PlatformTest, DosAttributesFollowTheFileStatus) {
    std::string file = touch("plain.txt");
    std::string read_only = touch("locked.txt");
    chmod(read_only.c_str(), 0444);
    std::string hidden = touch(".profile");
    std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directory(dir / "sub");

    // These are DOS attribute bits: 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20
    // archive. They add up, so the file without write permission gives 0x20 + 0x01 = 0x21 and the
    // dot name 0x20 + 0x02 = 0x22.
    EXPECT_EQ(dos_attributes(file.c_str()), 0x20u);
    EXPECT_EQ(dos_attributes(read_only.c_str()), 0x21u);
    EXPECT_EQ(dos_attributes(hidden.c_str()), 0x22u);
    EXPECT_EQ(dos_attributes(fifo.c_str()), 0x04u);
    EXPECT_EQ(dos_attributes((dir / "sub").c_str()), 0x10u);
    EXPECT_EQ(dos_attributes((dir / "sub/").c_str()), 0x10u);
    // A missing path gives all bits set, which no real combination above can equal.
    EXPECT_EQ(dos_attributes((dir / "missing").c_str()), 0xFFFFFFFFu);
}

// A name that was a regular file when collected may be something else by the time
// it is opened: a FIFO there must neither block the open nor stay open.
TEST_F(PlatformTest, OpeningARegularFileRefusesAnythingElseWithoutWaiting) {
    const std::string file = touch("plain.txt");
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    FileStatus status;
    std::uint32_t attributes = 0;
    const int descriptor = open_regular_file(file.c_str(), &status, &attributes);
    ASSERT_GE(descriptor, 0);
    EXPECT_TRUE(status.is_regular);
    EXPECT_EQ(status.size, 1);
    EXPECT_EQ(attributes, dos_attributes(file.c_str()));
    char byte = 0;
    EXPECT_EQ(read_descriptor(descriptor, &byte, 1), 1);
    close_descriptor(descriptor);
    // Nobody has the FIFO open for writing, so an ordinary blocking open for reading would hang
    // the test here.
    EXPECT_EQ(open_regular_file(fifo.c_str(), &status, &attributes), -1);
    EXPECT_EQ(open_regular_file(dir.c_str(), &status, &attributes), -1);
    EXPECT_EQ(open_regular_file((dir / "none").c_str(), &status, &attributes), -1);
}

TEST_F(PlatformTest, DirectorySearchIsSortedAndSkipsHiddenAndSystemEntries) {
    touch("b.txt");
    touch("a.txt");
    touch("B.txt");
    touch(".hidden");
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / ".git");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Links are judged by their target: one to a file is a file, a dangling one is
    // neither file nor directory.
    ASSERT_EQ(symlink("a.txt", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

    DirSearch search;
    std::vector<std::string> names;
    for (bool found = find_first((dir.string() + "/*.*").c_str(), search); found;
         found = find_next(search)) {
        names.push_back(search.name);
    }
    // The order is by byte value, so "B.txt" (0x42) comes before "a.txt" (0x61). "." and ".." are
    // kept although other dot names are dropped, and "*.*" also matches names without a dot, such
    // as "sub".
    EXPECT_EQ(names,
              (std::vector<std::string>{".", "..", "B.txt", "a.txt", "b.txt", "link", "sub"}));
    EXPECT_FALSE(find_first((dir.string() + "/nodir/*.*").c_str(), search));
}

TEST_F(PlatformTest, ExclusiveCreationRefusesAnExistingNameAndAPlantedLink) {
    std::string name = (dir / "ziAAAAAA").string();
    // Starts as true so that the check below proves a successful creation clears it.
    bool taken = true;
    std::FILE* stream = create_exclusive(name.c_str(), &taken);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(taken);
    std::fclose(stream);
    struct stat s;
    ASSERT_EQ(stat(name.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);

    EXPECT_EQ(create_exclusive(name.c_str(), &taken), nullptr);
    EXPECT_TRUE(taken);

    std::string target = touch("victim");
    std::string planted = (dir / "ziBBBBBB").string();
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    EXPECT_EQ(create_exclusive(planted.c_str(), &taken), nullptr);
    EXPECT_TRUE(taken);
    // Still the one byte from touch: the refused creation did not follow the link and truncate its
    // target.
    EXPECT_EQ(fs::file_size(target), 1u);
    EXPECT_FALSE(name_is_free(planted.c_str()));
    EXPECT_TRUE(name_is_free((dir / "ziCCCCCC").c_str()));
}

// The test hook for a failing disk: the planned bytes come, then EIO, until the
// plan is withdrawn; the error's text is told from its number on any thread.
TEST_F(PlatformTest, PlannedReadFailureDeliversTheBytesBeforeIt) {
    const std::string file = (dir / "ten").string();
    std::ofstream(file) << "0123456789";
    const int descriptor = open_read_only(file.c_str());
    ASSERT_GE(descriptor, 0);
    char buffer[16];
    fail_input_reads_after(4);
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), 4);
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), -1);
    EXPECT_EQ(last_error_number(), EIO);
    fail_input_reads_after(-1);
    EXPECT_EQ(read_descriptor(descriptor, buffer, sizeof buffer), 6);
    close_descriptor(descriptor);
    std::string text;
    std::thread([&] { text = error_text(EIO); }).join();
    EXPECT_EQ(text, std::strerror(EIO));
}

TEST_F(PlatformTest, RandomNameCharactersAreSixAlphanumerics) {
    std::string first = random_name_characters();
    ASSERT_EQ(first.size(), 6u);
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_NE(first, random_name_characters() + random_name_characters());
}

TEST_F(PlatformTest, RawCommandLineIsTheTailWithOneBlankBeforeEachArgument) {
    char program[] = "tavro", archive[] = "backup", list[] = "@docs.SFN";
    char* argv[] = {program, archive, list, nullptr};
    record_command_line(3, argv);
    EXPECT_EQ(raw_command_line(), " backup @docs.SFN");
    // A new recording replaces the old one, and the count decides the length: with 1 the tail is
    // empty although argv still holds the other entries.
    record_command_line(1, argv);
    EXPECT_EQ(raw_command_line(), "");
}

TEST_F(PlatformTest, LongNamesAreOffOnlyWhenLfnSaysNo) {
    struct Case {
        const char* value;
        bool available;
    };
    // Only the single letter n, in either case, switches long names off; "no" leaves them on, as
    // does an unset variable.
    for (Case c : {Case{nullptr, true}, Case{"n", false}, Case{"N", false}, Case{"y", true},
                   Case{"no", true}}) {
        if (c.value) {
            setenv("LFN", c.value, 1);
        } else {
            unsetenv("LFN");
        }
        EXPECT_EQ(long_names_available(), c.available) << (c.value ? c.value : "(unset)");
    }
    // The environment outlives the fixture, so the last value must not reach later tests.
    unsetenv("LFN");
}

TEST_F(PlatformTest, SyncFileFlushesAnExistingFileByName) {
    std::string file = touch("data");
    EXPECT_TRUE(sync_file(file.c_str()));
    EXPECT_FALSE(sync_file((dir / "missing").c_str()));
}

bool interrupts_blocked_here() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

// A thread is born with SIGINT and SIGTERM blocked, so that the handler can only
// run on the thread that ends the run: its body's very first look at its mask
// finds them blocked, whether or not the caller holds the interrupts, and the
// caller's own mask is as it was.
TEST_F(PlatformTest, StartedThreadsAreBornWithTheInterruptsBlocked) {
    sigset_t handled, before;
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &handled, &before);  // whatever the test inherited
    for (bool held : {false, true}) {
        if (held) hold_interrupts();
        bool born_blocked = false;
        bool grandchild_born_blocked = false;
        start_thread([&] {
            born_blocked = interrupts_blocked_here();
            start_thread([&] { grandchild_born_blocked = interrupts_blocked_here(); }).join();
        }).join();
        EXPECT_TRUE(born_blocked) << held;
        EXPECT_TRUE(grandchild_born_blocked) << held;
        EXPECT_EQ(interrupts_blocked_here(), held);
        EXPECT_EQ(interrupts_held(), held);
        if (held) release_interrupts();
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Bytes that differ from their neighbours at every offset, so that a range copied from
// the wrong place shows.
std::string patterned(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

std::string contents_of(const fs::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The range lands behind what the output stream still held in its buffer, and both
// streams stand right behind it; in the kernel (offsets that agree within a block,
// offsets that do not) or through the buffer (a source on another file system).
TEST_F(PlatformTest, CopyFileBytesPutsTheRangeBehindTheBufferedBytes) {
    const std::string data = patterned((3 << 20) + 123);
    std::ofstream(dir / "in.bin", std::ios::binary) << data;
    const bool shm = fs::is_directory("/dev/shm");
    const fs::path other_fs = fs::path("/dev/shm") / ("tavro-copy-" + std::to_string(getpid()));
    if (shm) std::ofstream(other_fs, std::ios::binary) << data;
    struct Case {
        const char* what;
        fs::path source;
        std::uint64_t from, count, copied;
        std::size_t buffered;
    };
    const fs::path in_name = dir / "in.bin";
    std::vector<Case> cases = {
        {"all", in_name, 0, data.size(), data.size(), 0},
        {"agreeing within a block", in_name, 4096 + 100, 2 << 20, 2 << 20, 100},
        {"disagreeing", in_name, 5, 1 << 20, 1 << 20, 7},
        {"past the end", in_name, data.size() - 10, 100, 10, 3},
        {"nothing", in_name, 0, 0, 0, 5},
    };
    if (shm)
        cases.push_back({"another file system", other_fs, 1000, (2 << 20) + 5, (2 << 20) + 5, 1});
    for (const Case& c : cases) {
        std::FILE* in = std::fopen(c.source.c_str(), "rb");
        std::FILE* out = std::fopen((dir / "out.bin").c_str(), "wb");
        ASSERT_TRUE(in && out) << c.what;
        const std::string prefix(c.buffered, 'P');
        std::fwrite(prefix.data(), 1, prefix.size(), out);
        std::uint64_t copied = 99;
        EXPECT_EQ(copy_file_bytes(in, c.from, out, c.count, &copied), CopyOutcome::Copied)
            << c.what;
        EXPECT_EQ(copied, c.copied) << c.what;
        EXPECT_EQ(stream_position(in), static_cast<std::int64_t>(c.from + c.copied)) << c.what;
        EXPECT_EQ(stream_position(out), static_cast<std::int64_t>(c.buffered + c.copied)) << c.what;
        std::fputs("tail", out);
        std::fclose(in);
        std::fclose(out);
        EXPECT_TRUE(contents_of(dir / "out.bin") == prefix + data.substr(c.from, c.copied) + "tail")
            << c.what;
    }
    if (shm) fs::remove(other_fs);
}

// A pipe takes the bytes in their order; a full device and an unreadable source
// fail as what they are, with the error of the failing call.
TEST_F(PlatformTest, CopyFileBytesWritesToAPipeAndTellsFailuresApart) {
    const std::string data = patterned(40000);  // fits a pipe's buffer
    std::ofstream(dir / "in.bin", std::ios::binary) << data;
    std::FILE* in = std::fopen((dir / "in.bin").c_str(), "rb");
    ASSERT_NE(in, nullptr);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* to_pipe = fdopen(ends[1], "wb");
    std::fputs("P", to_pipe);
    std::uint64_t copied = 0;
    EXPECT_EQ(copy_file_bytes(in, 2, to_pipe, 30000, &copied), CopyOutcome::Copied);
    EXPECT_EQ(copied, 30000u);
    std::fclose(to_pipe);
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    close(ends[0]);
    EXPECT_TRUE(received == "P" + data.substr(2, 30000));

    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full != nullptr) {
        errno = 0;
        EXPECT_EQ(copy_file_bytes(in, 0, full, data.size(), &copied), CopyOutcome::WriteFailed);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(copied, 0u);
        std::fclose(full);
    }
    std::FILE* write_only = std::fopen((dir / "w.bin").c_str(), "wb");
    std::FILE* out = std::fopen((dir / "out.bin").c_str(), "wb");
    EXPECT_EQ(copy_file_bytes(write_only, 0, out, 10, &copied), CopyOutcome::ReadFailed);
    EXPECT_EQ(errno, EBADF);
    std::fclose(write_only);
    std::fclose(out);
    std::fclose(in);
}

TEST_F(PlatformTest, RenameTellsSuccessAndFailureApart) {
    std::string from = touch("from");
    std::string to = (dir / "to").string();
    EXPECT_EQ(rename_file(from.c_str(), to.c_str()), RenameResult::Ok);
    // The first call moved the source away, so the same call now fails for want of it.
    EXPECT_EQ(rename_file(from.c_str(), to.c_str()), RenameResult::Failed);
}

TEST_F(PlatformTest, RenameToAFreeNameNeverReplacesWhatIsThere) {
    std::string from = touch("from");
    std::string taken = touch("taken");
    EXPECT_FALSE(rename_to_free_name(from.c_str(), taken.c_str()));
    EXPECT_TRUE(fs::exists(from));
    std::string free_name = (dir / "free").string();
    EXPECT_TRUE(rename_to_free_name(from.c_str(), free_name.c_str()));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_TRUE(fs::exists(free_name));
}

TEST_F(PlatformTest, SymbolicLinkTargetIsTheTextTheLinkHolds) {
    std::string file = touch("file");
    std::string target;
    EXPECT_EQ(symbolic_link_target(file.c_str(), &target), LinkTarget::NoLink);
    EXPECT_EQ(symbolic_link_target((dir / "nothing").c_str(), &target), LinkTarget::NoLink);
    fs::create_symlink("../nowhere/" + std::string(300, 'n'), dir / "link");
    ASSERT_EQ(symbolic_link_target((dir / "link").c_str(), &target), LinkTarget::Found);
    EXPECT_EQ(target, "../nowhere/" + std::string(300, 'n'));
}

TEST_F(PlatformTest, BoundedWriteGivesUpOnAPipeNobodyReads) {
    // Descriptor 2 becomes a full pipe for a moment.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    while (fcntl(ends[1], F_SETFL, O_NONBLOCK) == 0 && write(ends[1], "x", 1) == 1) {
    }
    fcntl(ends[1], F_SETFL, 0);
    const int saved = dup(2);
    dup2(ends[1], 2);
    const auto started = std::chrono::steady_clock::now();
    write_stderr_bounded("line\n", 5);
    const auto waited = std::chrono::steady_clock::now() - started;
    dup2(saved, 2);
    close(saved);
    close(ends[0]);
    close(ends[1]);
    EXPECT_LT(waited, std::chrono::seconds(5));  // a hang fails, not a slow machine
}

TEST_F(PlatformTest, ArgumentsAndStreamsAreTheProcesssOwn) {
    // Only Windows has words of its own to put in place of main's.
    char program[] = "tavro";
    char archive[] = "arc.zip";
    char* words[] = {program, archive, nullptr};
    int argc = 2;
    char** argv = words;
    take_native_arguments(argc, argv);
    EXPECT_EQ(argc, 2);
    EXPECT_EQ(argv, words);

    std::string name = touch("Grüße.txt");
    std::FILE* stream = open_stream(name.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
    EXPECT_EQ(open_stream((dir / "missing").string().c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tavro::platform
