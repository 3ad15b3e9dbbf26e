// The temporary name, replace (rename and copy mode), fcopy, file examination, the
// DOS date/time and the seekability test.
#include "files/archive_replacement.h"
#include "files/file_services.h"
#include "files/file_times.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "scratch.h"

namespace tavro::files {
namespace {

// Exercises the file services against real files, through a fixture that pins the time zone to UTC
// so that packed DOS times can be compared with constants. The zone and the time limit outlast a
// single test, so SetUp saves the zone before changing it, and TearDown clears the limit and puts
// the zone back. The tests go from date packing and file examination to temporary names, replacing
// an archive, and copying and probing streams. Tests that need another zone set it themselves and
// rely on TearDown to undo it.
class FileServicesTest : public testing_support::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        const char* tz = std::getenv("TZ");
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv below. The optional keeps an unset TZ apart from an empty one.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        platform::init_time_zone();
    }
    void TearDown() override {
        set_time_limit(std::nullopt);
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            // An unset variable has to become unset again: an empty TZ would select UTC instead of
            // the system's default zone.
            unsetenv("TZ");
        }
        // The zone is read again only after the variable has its old value; the other way round,
        // later tests would keep this test's zone.
        platform::init_time_zone();
        ScratchTest::TearDown();
    }
    // The inode tells how an archive was replaced: after a rename the archive has the temporary
    // file's inode, after a copy into place it still has its own.
    static ino_t inode_of(const std::string& name) {
        struct stat s {};
        stat(name.c_str(), &s);
        return s.st_ino;
    }

private:
    std::optional<std::string> saved_tz_;
};

namespace fs = std::filesystem;

constexpr std::time_t y2000 = 946684800;  // 2000-01-01 00:00:00 UTC

// The fields are years since 1980 from bit 25, month from 21, day from 16, hour from 11, minute
// from 5 and half seconds at the bottom. For 2000-01-01 that is 20 << 25 | 1 << 21 | 1 << 16 =
// 0x28210000. A year before 1980 gives the start of 1980 with its month, day and time dropped, as
// the 1975 case shows. 2107 is the last year that fits, as 127 fills the seven year bits.
TEST_F(FileServicesTest, PackDosTimeFillsTheFieldsWithoutMasking) {
    struct Case {
        int year, month, day, hour, minute, second;
        std::uint32_t packed;
    };
    const Case cases[] = {
        {2000, 1, 1, 0, 0, 0, 0x28210000u},
        {1980, 1, 1, 0, 0, 0, 0x00210000u},
        {1975, 6, 15, 12, 30, 10, 0x00210000u},
        {2023, 7, 14, 13, 45, 31,
         (43u << 25) | (7u << 21) | (14u << 16) | (13u << 11) | (45u << 5) | 15u},
        {2107, 12, 31, 23, 59, 58, 0xFF9FBF7Du},
        {2108, 1, 1, 0, 0, 0, 0x00210000u},  // year 128 falls off the top
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pack_dos_time(c.year, c.month, c.day, c.hour, c.minute, c.second), c.packed)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

// DOS keeps seconds in steps of two, so an odd second goes up to the next even one before the
// fields are split. 12:00:01 and 12:00:02 both store 1, and 12:00:03 stores 2. The rounding may
// carry through every field, as the last second of 1999 shows.
TEST_F(FileServicesTest, DosTimeRoundsOddSecondsUp) {
    struct Case {
        std::time_t time;
        std::uint32_t packed;
    };
    const Case cases[] = {
        {y2000, 0x28210000u},
        {y2000 - 1, 0x28210000u},  // 1999-12-31 23:59:59 becomes the new year
        {y2000 + 12 * 3600 + 1, 0x28216001u},
        {y2000 + 12 * 3600 + 2, 0x28216001u},
        {y2000 + 12 * 3600 + 3, 0x28216002u},
        {157766400, 0x00210000u},  // 1975
    };
    for (const Case& c : cases) EXPECT_EQ(dos_time_from_unix(c.time), c.packed) << c.time;
}

// The return value is the packed DOS time, and 0 means that the name could not be examined. The
// two cannot be confused, because even the earliest date packs to 0x00210000.
TEST_F(FileServicesTest, FileTimeExaminesFilesDirectoriesAndStandardInput) {
    write_file("data.bin", "12345");
    chmod("data.bin", 0640);
    make_dir("src");
    // utimbuf takes the access time first. The two times differ so that a mix-up between them
    // would show, and the modification time is odd so that the result also shows the rounding.
    const utimbuf stamp{y2000 + 100, y2000 + 12 * 3600 + 1};
    ASSERT_EQ(utime("data.bin", &stamp), 0);
    ASSERT_EQ(utime("src", &stamp), 0);

    std::uint32_t attributes = 0;
    std::int64_t size = 0;
    FileTimes times;
    EXPECT_EQ(file_time("data.bin", &attributes, &size, &times), 0x28216001u);
    // The Unix mode stands in the upper 16 bits and the DOS attributes in the lower: a regular
    // file with mode 0640 gives 0x81A0 above and the archive bit 0x20 below, together 0x81A00020.
    EXPECT_EQ(attributes, ((S_IFREG | 0640u) << 16) | 0x20u);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(times.access, y2000 + 100);
    EXPECT_EQ(times.modification, y2000 + 12 * 3600 + 1);

    // A directory is named with its trailing slash. Null is accepted for the results a caller does
    // not want.
    EXPECT_EQ(file_time("src/", &attributes, nullptr, nullptr), 0x28216001u);
    EXPECT_EQ(attributes & 0xFFFFu, 0x10u);
    EXPECT_EQ(attributes >> 16 & S_IFMT, static_cast<std::uint32_t>(S_IFDIR));

    // An arbitrary value that no examination here would give, so that a write on the failure path
    // would be noticed.
    attributes = 7;
    EXPECT_EQ(file_time("missing", &attributes, &size, &times), 0u);
    EXPECT_EQ(attributes, 7u);  // nothing stored
    // Paths past DOS's 255 bytes are examined all the same.
    std::string long_path;
    // Each component has 100 characters, within the usual limit for one name, while the whole path
    // comes to 3 * 101 + 8 = 311.
    for (int level = 0; level < 3; ++level) {
        long_path += std::string(100, static_cast<char>('a' + level)) + "/";
        std::filesystem::create_directory(long_path);
    }
    long_path += "deep.txt";
    std::ofstream(long_path) << "x";
    ASSERT_GT(long_path.size(), 300u);
    EXPECT_NE(file_time(long_path.c_str(), nullptr, nullptr, nullptr), 0u);

    // Standard input gets the time of the call, which the test can only bracket between two
    // readings of the clock. Its DOS attribute bits are all clear, neither archive nor directory.
    const std::time_t before = std::time(nullptr);
    EXPECT_NE(file_time("-", &attributes, &size, &times), 0u);
    EXPECT_EQ(attributes & 0xFFFFu, 0u);
    EXPECT_GE(times.modification, before);
    EXPECT_LE(times.modification, std::time(nullptr));
}

TEST_F(FileServicesTest, UtcDosTimeAgreesWithTheSystemsCalendarAndIgnoresTz) {
    // With this zone the local conversion of y2000 would give 09:00, that is 0x28214800, so the
    // first expectation below fails if local time is used.
    setenv("TZ", "JST-9", 1);  // a local time nine hours ahead must not enter
    platform::init_time_zone();
    EXPECT_EQ(dos_time_from_unix_utc(y2000), 0x28210000u);
    EXPECT_EQ(dos_time_from_unix_utc(y2000 - 1), 0x28210000u);  // odd second rounded up
    EXPECT_EQ(dos_time_from_unix_utc(157766400), 0x00210000u);  // 1975
    EXPECT_EQ(dos_time_from_unix_utc(-1), 0x00210000u);
    // Days across leap years, century years and the ends of months, against gmtime_r.
    std::uint64_t state = 12345;
    // The generator starts from a fixed seed, so a failure comes back on the next run. Its product
    // wraps modulo 2^64 by the rules of unsigned arithmetic, and its upper bits are used because
    // the low ones of such a generator repeat quickly. 315532800 is 1980-01-01, so no time falls
    // before the DOS range.
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const auto t = static_cast<std::time_t>(315532800 + (state >> 33) % 4102444800u);
        // The rounding is done on the whole time before gmtime_r splits it, so that second 59
        // carries into the minute and beyond.
        const std::time_t even = t + (t & 1);
        std::tm utc{};
        ASSERT_NE(gmtime_r(&even, &utc), nullptr);
        ASSERT_EQ(dos_time_from_unix_utc(t),
                  pack_dos_time(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                utc.tm_min, utc.tm_sec))
            << t;
    }
}

// A limit changes two things: later modification times are replaced by it, and DOS times are made
// in UTC whatever TZ says. Access times are left as they are.
TEST_F(FileServicesTest, ATimeLimitClampsLaterTimesAndTakesDosTimesInUtc) {
    setenv("TZ", "JST-9", 1);
    platform::init_time_zone();
    write_file("data.bin", "12345");
    make_dir("src");
    // An odd limit is the hard case: rounding 12:00:01 up would record 12:00:02, which is past the
    // limit. It goes down to 12:00:00 instead, while times before the limit still round up.
    constexpr std::time_t limit = y2000 + 12 * 3600 + 1;  // an odd second
    struct Case {
        std::time_t modification;
        std::time_t recorded;
        std::uint32_t dos_time;
    };
    const Case cases[] = {
        {y2000 + 3, y2000 + 3, 0x28210002u},       // earlier: kept, odd second rounded up
        {limit - 1, limit - 1, 0x28216000u},       // earlier by one second
        {limit, limit, 0x28216000u},               // the limit: rounded down, never past it
        {limit + 1, limit, 0x28216000u},           // later: the limit
        {y2000 + 86400 * 400, limit, 0x28216000u}  // much later
    };
    set_time_limit(limit);
    for (const Case& c : cases) {
        const utimbuf stamp{c.modification, c.modification};
        ASSERT_EQ(utime("data.bin", &stamp), 0);
        ASSERT_EQ(utime("src", &stamp), 0);
        for (const char* name : {"data.bin", "src/"}) {
            FileTimes times;
            EXPECT_EQ(file_time(name, nullptr, nullptr, &times), c.dos_time) << name;
            EXPECT_EQ(times.modification, c.recorded) << name;
            EXPECT_EQ(times.access, c.modification) << name;
        }
    }
    FileTimes times;
    // Standard input would be dated now, which is later than the limit, so it is clamped like a
    // file.
    EXPECT_EQ(file_time("-", nullptr, nullptr, &times), 0x28216000u);
    EXPECT_EQ(times.modification, limit);
    set_time_limit(std::nullopt);  // times as designed again
    // The file still has the stamp of the last case. Without a limit that time is no longer
    // clamped, and it is converted in local time again.
    EXPECT_EQ(file_time("data.bin", nullptr, nullptr, &times),
              dos_time_from_unix(y2000 + 86400 * 400));
}

// The check runs in a child process, so closing descriptor 0 does not disturb the other tests. The
// variables start with values other than those expected, so the call has to store both; the child
// exits with 0 only if every condition holds.
TEST_F(FileServicesTest, StandardInputThatCannotBeExaminedIsTakenAsAStream) {
    // Whether it can be read is for the reading to tell.
    EXPECT_EXIT(
        {
            close(0);
            std::uint32_t attributes = 1;
            std::int64_t size = 0;
            const bool dated = file_time("-", &attributes, &size, nullptr) != 0;
            std::exit(dated && attributes == 0 && size == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A name is the folder, a separator if one is needed, "zi" and six letters or digits. No separator
// is added after "/", "\\" or ":", since "c:/zi" would mean the root of the drive and not its
// current folder. An empty folder is not the same as none: it gives "/zi".
TEST_F(FileServicesTest, TempNamesLieInTheArchivesDirectoryAndNameNothing) {
    struct Case {
        std::optional<std::string> temp_dir;
        std::string prefix;
    };
    const Case cases[] = {
        {std::nullopt, "zi"}, {"a/b", "a/b/zi"}, {"a/b/", "a/b/zi"},
        {"c:", "c:zi"},       {"", "/zi"},       {"x\\", "x\\zi"},
    };
    for (const Case& c : cases) {
        run_state.temp_dir = c.temp_dir;
        const std::string name = make_temp_name(run_state.temp_dir);
        ASSERT_EQ(name.size(), c.prefix.size() + 6) << name;
        EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
        for (char ch : name.substr(c.prefix.size())) {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
        }
        EXPECT_TRUE(platform::name_is_free(name.c_str())) << name;
    }
}

// The separator before the file name is dropped unless it makes the folder a root: "D:\\" without
// it would be "D:", the drive's current folder. A bare name has no folder at all, which is nullopt
// and not an empty string.
TEST_F(FileServicesTest, TheArchivesFolderKeepsTheSeparatorOfARoot) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"arc.zip", std::nullopt},
        {"a/b/arc.zip", "a/b"},
        {"/arc.zip", "/"},
        {"c:arc.zip", "c:"},
        {"D:\\arc.zip", "D:\\"},
        {"D:/arc.zip", "D:/"},
        {"x\\arc.zip", "x"},
        {"\\arc.zip", "\\"},
        // A backslash is an ordinary character here once a "/" separates.
        {"a\\b/c\\d.zip", "a\\b"},
    };
    for (const auto& [name, folder] : cases) {
        EXPECT_EQ(folder_of_archive(name), folder) << name;
    }
}

TEST_F(FileServicesTest, ReplaceRenamesOverThePlainArchive) {
    write_file("arc.zip", "old");
    write_file("ziNEW001", "new");
    const ino_t temp_inode = inode_of("ziNEW001");
    EXPECT_EQ(replace("arc.zip", "ziNEW001"), Ok);
    EXPECT_EQ(read_file("arc.zip"), "new");
    // The content alone would look the same after a copy; the temporary file's inode proves the
    // rename.
    EXPECT_EQ(inode_of("arc.zip"), temp_inode);
    EXPECT_FALSE(fs::exists("ziNEW001"));
    // The renamed archive is an ordinary file for the next update.
    write_file("ziNEW003", "newer");
    EXPECT_EQ(replace("arc.zip", "ziNEW003"), Ok);
    EXPECT_EQ(read_file("arc.zip"), "newer");

    // A first run has no archive yet; a temporary file elsewhere on the disk moves too.
    write_file("out/ziNEW002", "first");
    EXPECT_EQ(replace("fresh.zip", "out/ziNEW002"), Ok);
    EXPECT_EQ(read_file("fresh.zip"), "first");
    EXPECT_FALSE(fs::exists("out/ziNEW002"));
}

// A rename would give arc.zip a new inode and leave alias.zip with the old contents. With a second
// link the new contents are therefore written into the existing file, which keeps its inode, and
// the temporary file is deleted afterwards.
TEST_F(FileServicesTest, ReplaceWritesThroughAHardLinkedArchive) {
    write_file("arc.zip", "old contents");
    ASSERT_EQ(link("arc.zip", "alias.zip"), 0);
    const ino_t inode = inode_of("arc.zip");
    write_file("ziNEW001", "new");
    EXPECT_EQ(replace("arc.zip", "ziNEW001"), Ok);
    EXPECT_EQ(read_file("arc.zip"), "new");
    EXPECT_EQ(read_file("alias.zip"), "new");
    EXPECT_EQ(inode_of("arc.zip"), inode);
    EXPECT_FALSE(fs::exists("ziNEW001"));
}

TEST_F(FileServicesTest, ReplaceThroughLinksGrowsAndShrinksInPlace) {
    const std::string longer(100000, 'n');
    const std::string cases[][2] = {
        {"short old", longer},  // more room needed than the archive has
        {longer, "short new"},  // the old tail must go
        {"", "first"},
        {"same size", "SAME SIZE"},
    };
    for (const auto& [old_contents, new_contents] : cases) {
        SCOPED_TRACE(new_contents.substr(0, 10));
        // link fails if its target exists, so the alias of the previous case has to go first. In
        // the first case there is none, which remove accepts.
        fs::remove("alias.zip");
        write_file("arc.zip", old_contents);
        ASSERT_EQ(link("arc.zip", "alias.zip"), 0);
        write_file("ziNEW001", new_contents);
        EXPECT_EQ(replace("arc.zip", "ziNEW001"), Ok);
        EXPECT_EQ(read_file("alias.zip"), new_contents);
        EXPECT_FALSE(fs::exists("ziNEW001"));
    }
}

TEST_F(FileServicesTest, ReplaceFailuresLeaveTheTemporaryFile) {
    // In copy mode a temporary file that cannot be read is reported by name.
    write_file("arc.zip", "old");
    // The second link forces copy mode, where the temporary file has to be opened for reading.
    ASSERT_EQ(link("arc.zip", "alias.zip"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(replace("arc.zip", "ziGONE01"), TempFailure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), " replace: can't open ziGONE01\n");
    EXPECT_EQ(read_file("arc.zip"), "old");

    // A directory in the archive's place can be neither renamed over nor written.
    write_file("adir/inside");
    write_file("ziNEW001", "new");
    EXPECT_EQ(replace("adir", "ziNEW001"), CreateFailure);
    EXPECT_EQ(read_file("ziNEW001"), "new");
}

TEST_F(FileServicesTest, ReplaceAcrossDevicesCopiesAndDeletesTheTemporaryFile) {
    const fs::path other_device = "/dev/shm";
    struct stat here {
    }, there{};
    // The device numbers are compared only after both stat calls have succeeded. The test needs a
    // different, writable file system, because only there does rename refuse and the copy take
    // over.
    if (stat(".", &here) != 0 || stat(other_device.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev || access(other_device.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second file system to rename across";
    }
    const std::string temp = (other_device / ("ziX" + std::to_string(getpid()))).string();
    write_file(temp, "new");
    write_file("arc.zip", "old");
    EXPECT_EQ(replace("arc.zip", temp), Ok);
    EXPECT_EQ(read_file("arc.zip"), "new");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileServicesTest, FcopyCopiesUpToTheCountOrTheEndOfItsInput) {
    std::string data(40000, '\0');
    // The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 and
    // byte 256 is 1. A block copied twice or left out therefore changes the result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    write_file("in.bin", data);
    struct Case {
        std::uint64_t count;
        std::size_t copied;
    };
    // 16385 is one byte past 16 KiB, so the copy cannot end on an even block boundary. The count
    // of 100000 exceeds the input, and reaching the end first is still Ok.
    for (Case c : {Case{fcopy_no_limit, data.size()}, Case{100000, data.size()}, Case{16385, 16385},
                   Case{0, 0}}) {
        std::FILE* in = std::fopen("in.bin", "rb");
        std::FILE* out = std::fopen("out.bin", "wb");
        ASSERT_TRUE(in && out);
        EXPECT_EQ(fcopy(in, out, c.count), Ok) << c.count;
        // The input must stand right behind the last byte copied: reading ahead of the count would
        // lose bytes for whoever reads the stream next.
        EXPECT_EQ(std::ftell(in), static_cast<long>(c.copied));
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(read_file("out.bin"), data.substr(0, c.copied)) << c.count;
    }
}

TEST_F(FileServicesTest, FcopyReportsReadAndWriteFailures) {
    write_file("in.bin", "some bytes");
    // A stream opened only for writing makes each read fail, and below one opened only for reading
    // makes each write fail, so neither case needs a damaged disk.
    std::FILE* unreadable = std::fopen("w.bin", "wb");
    std::FILE* out = std::fopen("out.bin", "wb");
    EXPECT_EQ(fcopy(unreadable, out, fcopy_no_limit), ReadFailure);
    std::fclose(unreadable);
    std::fclose(out);

    std::FILE* in = std::fopen("in.bin", "rb");
    std::FILE* unwritable = std::fopen("in.bin", "rb");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fcopy(in, unwritable, fcopy_no_limit), TempFailure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), " fcopy: write error\n");
    std::fclose(in);
    std::fclose(unwritable);
}

TEST_F(FileServicesTest, StreamIsSeekableOnAFileButNotOnAPipe) {
    EXPECT_TRUE(stream_is_seekable(nullptr));

    std::FILE* file = std::fopen("out.bin", "wb");
    EXPECT_FALSE(stream_is_seekable(file));  // at position 0 it cannot tell
    std::fputs("abc", file);
    EXPECT_TRUE(stream_is_seekable(file));
    // The test for seekability must leave the position where it was, or the next write would land
    // in the wrong place.
    EXPECT_EQ(std::ftell(file), 3);
    std::fclose(file);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::FILE* pipe_out = fdopen(ends[1], "wb");
    std::fputs("abc", pipe_out);
    EXPECT_FALSE(stream_is_seekable(pipe_out));
    // The buffered bytes reach the pipe only here, so the read end has to be open until after this
    // call; writing to a pipe without a reader raises SIGPIPE. The stream owns ends[1] and closes
    // it.
    std::fclose(pipe_out);
    close(ends[0]);

    // A device accepts every seek and stays where it is: not a file, not seekable.
    for (const char* device : {"/dev/null", "/dev/zero"}) {
        std::FILE* out = std::fopen(device, "wb");
        ASSERT_NE(out, nullptr) << device;
        std::fputs("abc", out);
        EXPECT_FALSE(stream_is_seekable(out)) << device;
        std::fclose(out);
    }
}

TEST_F(FileServicesTest, ModesSurviveAndFilesGo) {
    write_file("arc.zip");
    set_file_attributes("arc.zip", S_IFREG | 0640);
    EXPECT_EQ(get_file_attributes("arc.zip"), S_IFREG | 0640u);
    // 0 stands for a missing file and cannot be a real mode, as an existing file has type bits
    // set.
    EXPECT_EQ(get_file_attributes("missing"), 0u);
    remove_file("arc.zip");
    EXPECT_FALSE(std::filesystem::exists("arc.zip"));
    remove_file("arc.zip");  // no file there: nothing to tell
}

}  // namespace
}  // namespace tavro::files
