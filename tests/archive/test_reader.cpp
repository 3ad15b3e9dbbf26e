// The archive reader: the end record search, the central directory, the local
// check and its warnings, the preamble.
#include "archive/reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "archive/entry_index.h"
#include "driver/errors.h"
#include "driver/run_state.h"
#include "files/patterns.h"
#include "zip_builder.h"

namespace tavro::archive {
namespace {

using test::build_zip;
using test::Bytes;
using test::TestEntry;

// The outcome of one read_archive call. The entries, the comment and the preamble length are not
// in here; tests look those up in archive_state.
struct ReadResult {
    ZipError code;
    std::string out;  // the message stream
    std::string err;  // warnings
};

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override { reset_run_state(); }

    // Writes the bytes to old.zip, replacing the file of an earlier call, and reads that into
    // archive_state. It does not reset the run's state itself. Both streams are released before
    // the caller checks anything.
    ReadResult read(const Bytes& bytes) {
        const std::string name = dir.write("old.zip", bytes);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const ZipError code = read_archive(archive_state, name);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        return {code, out, err};
    }

    test::ScratchDir dir;
};

TEST(ArchiveName, SuffixIsAddedOnlyWhenTheLastComponentHasNoDot) {
    // Only the part after the last separator counts, so the dot in DIR.OLD does not stop the
    // suffix, while a bare trailing dot as in "BACKUP." does. Backslashes come back as slashes in
    // either case.
    const std::pair<const char*, const char*> cases[] = {
        {"BACKUP", "BACKUP.zip"},
        {"C:\\DATA\\BACKUP", "C:/DATA/BACKUP.zip"},
        {"DIR.OLD/BACKUP", "DIR.OLD/BACKUP.zip"},
        {"C:BACKUP", "C:BACKUP.zip"},
        {"BACKUP.ZIP", "BACKUP.ZIP"},
        {"BACKUP.", "BACKUP."},
        {"A.B", "A.B"},
        {"dir\\a.b", "dir/a.b"},
    };
    for (const auto& [argument, expected] : cases) {
        EXPECT_EQ(archive_name_with_suffix(argument), expected) << argument;
    }
}

TEST_F(ReaderTest, MissingOrStandardOutputArchiveReadsAsEmpty) {
    // An absent file is no error, as a new archive starts out this way; "-" and an empty name
    // likewise give Ok and no entries.
    EXPECT_EQ(read_archive(archive_state, dir.file("absent.zip")), Ok);
    EXPECT_EQ(read_archive(archive_state, "-"), Ok);
    EXPECT_EQ(read_archive(archive_state, ""), Ok);
    EXPECT_EQ(archive_state.entry_count(), 0u);
}

TEST_F(ReaderTest, EmptyFileHasNoEndSignature) {
    const auto r = read({});
    EXPECT_EQ(r.code, BadStructure);
    EXPECT_EQ(r.err,
              "\tzip warning: missing end signature--probably not a zip file (did you\n"
              "\tzip warning: remember to use binary mode when you transferred it?)\n");
}

TEST_F(ReaderTest, BareEndRecordIsAnArchiveOfNoEntries) {
    const auto zip = build_zip({});
    // 22 bytes is the end record's fixed size, which shows that the builder added no comment and
    // no other bytes.
    ASSERT_EQ(zip.bytes.size(), 22u);
    const auto r = read(zip.bytes);
    EXPECT_EQ(r.code, Ok);
    EXPECT_EQ(archive_state.entry_count(), 0u);
    EXPECT_EQ(archive_state.preamble_length, 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(ReaderTest, EntriesCommentAndPreambleAreLoaded) {
    TestEntry a{.name = "a.txt", .data = "alpha", .comment = test::bytes_of("note")};
    // The central and local extra fields differ in both length and content, so that mixing them up
    // or reading one with the other's length is noticed.
    a.central_extra = {1, 2, 3, 4};
    a.local_extra = {9, 9, 9, 9, 9, 9};
    // The length is given explicitly because the data begins with a zero byte, at which a plain C
    // string would end.
    TestEntry b{.name = "dir/b.bin", .data = std::string("\0\1\2", 3)};
    // The high byte names the host system, here 3 for Unix, and the low byte the version, 20. A
    // host other than 0 is what makes dos_flag false below.
    b.version_made_by = 0x0314;  // made on another host
    const auto zip = build_zip({a, b}, std::string(1000, 'S'), "archive comment");
    const auto r = read(zip.bytes);

    ASSERT_EQ(r.code, Ok) << r.err;
    EXPECT_EQ(r.out, dir.file("old.zip") + ": found a preamble of 1000 bytes\n");
    EXPECT_EQ(archive_state.preamble_length, 1000u);
    EXPECT_EQ(archive_state.comment, test::bytes_of("archive comment"));
    ASSERT_EQ(archive_state.entry_count(), 2u);

    const ArchiveEntry& first = *archive_state.entries[0];
    EXPECT_EQ(first.stored_name, "a.txt");
    EXPECT_EQ(first.lookup_name, "a.txt");
    EXPECT_EQ(first.disk_name, "a.txt");
    // Local offsets are positions in the file, so the first entry lies right after the 1000 bytes
    // of preamble and not at 0.
    EXPECT_EQ(first.local_offset, 1000u);
    EXPECT_EQ(first.crc, test::crc_of("alpha"));
    EXPECT_EQ(first.compressed_size, 5u);
    EXPECT_EQ(first.dos_time, test::test_dos_time);
    EXPECT_EQ(first.external_attributes, 0x20u);
    EXPECT_EQ(first.central_extra, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(first.extra, (Bytes{9, 9, 9, 9, 9, 9}));  // the local one, kept for the copy
    EXPECT_EQ(first.comment, test::bytes_of("note"));
    EXPECT_TRUE(first.dos_flag);
    EXPECT_EQ(first.mark, 0);

    const ArchiveEntry& second = *archive_state.entries[1];
    EXPECT_EQ(second.stored_name, "dir/b.bin");
    EXPECT_EQ(second.local_offset, zip.local_offsets[1]);
    EXPECT_FALSE(second.dos_flag);
    // The lookup ignores letter case and must return the very entry held in archive_state, not a
    // copy, hence the comparison of addresses.
    EXPECT_EQ(find_entry(archive_state, "DIR/B.BIN"), &second);
}

// The end record is found wherever it falls against the 4096-byte blocks searched
// from the end: inside the last block, at its first byte, straddling the boundary
// below it (the signature split 1+3, 2+2 or 3+1), just below it, and likewise at
// the boundary between two full blocks; with the head below the full blocks empty,
// short, or holding a full block of its own.
TEST_F(ReaderTest, EndRecordIsFoundAcrossBlockBoundaries) {
    const TestEntry entry{.name = "x", .data = "data"};
    // Comment length that puts the signature that many bytes below the last block.
    const auto below_last_block = [](std::size_t bytes) { return 4096 + bytes - end_record_bytes; };
    const std::size_t comment_lengths[] = {
        10,
        below_last_block(0),
        below_last_block(1),
        below_last_block(2),
        below_last_block(3),
        below_last_block(4),
        below_last_block(4096 + 2),
    };
    // The preamble changes how much lies in front of the end record: 82 bytes of entry and central
    // header without one, and 8082 with 8000, which is more than a whole block.
    for (std::size_t preamble : {0u, 3000u, 8000u}) {
        for (std::size_t comment_length : comment_lengths) {
            const auto zip =
                build_zip({entry}, std::string(preamble, 'p'), std::string(comment_length, 'c'));
            const auto r = read(zip.bytes);
            ASSERT_EQ(r.code, Ok) << "preamble " << preamble << " comment " << comment_length;
            EXPECT_EQ(archive_state.comment.size(), comment_length);
            // The state is not reset between these reads, so a count of 1 each time also requires
            // that a read replaces the entries of the one before.
            EXPECT_EQ(archive_state.entry_count(), 1u);
        }
    }
}

TEST_F(ReaderTest, SignatureInTheCommentIsTakenForTheEndRecord) {
    // A complete, empty end record inside the real one's comment is nearer the end.
    Bytes fake = {0x50, 0x4B, 0x05, 0x06};
    // All fields after the signature are zero: no entries, a central directory of size 0 and no
    // comment.
    fake.resize(22, 0);
    const auto zip = build_zip({TestEntry{.name = "x", .data = "data"}}, "",
                               std::string(fake.begin(), fake.end()));
    const auto r = read(zip.bytes);
    EXPECT_EQ(r.code, Ok);
    EXPECT_EQ(archive_state.entry_count(), 0u);
    // With a central size of 0 the directory would start at the fake record itself, so the whole
    // real archive, its 22-byte end record included, counts as preamble.
    EXPECT_EQ(archive_state.preamble_length, zip.end_offset + 22);
}

TEST_F(ReaderTest, CentralStartThatIsNoCentralHeaderLeavesOnlyPreamble) {
    auto zip = build_zip({TestEntry{.name = "x", .data = "data"}});
    put_u32le(&zip.bytes[zip.end_offset + 12], 0);  // central size 0: start at the end record
    put_u16le(&zip.bytes[zip.end_offset + 8], 0);   // and counts that agree with no entries
    put_u16le(&zip.bytes[zip.end_offset + 10], 0);
    const auto r = read(zip.bytes);
    EXPECT_EQ(r.code, Ok);
    EXPECT_EQ(archive_state.entry_count(), 0u);
    // Everything in front of the end record is taken as preamble, the entry and its central header
    // with it: 30 + 1 + 4 bytes for the first and 46 + 1 for the second make 82.
    EXPECT_EQ(archive_state.preamble_length, zip.end_offset);
    EXPECT_EQ(r.out, dir.file("old.zip") + ": found a preamble of " +
                         std::to_string(zip.end_offset) + " bytes\n");
}

TEST_F(ReaderTest, MultiDiskFieldsAreWarnedAboutAndIgnored) {
    auto zip = build_zip({TestEntry{.name = "x", .data = "data"}});
    // Only the count for this disk is changed. The total at offset 10 still says 1, which agrees
    // with the one entry found, so the read ends with a warning and not a failure.
    put_u16le(&zip.bytes[zip.end_offset + 8], 7);  // entries on this disk
    const auto r = read(zip.bytes);
    EXPECT_EQ(r.code, Ok);
    EXPECT_EQ(r.err, "\tzip warning: multiple disk information ignored\n");
    EXPECT_EQ(archive_state.entry_count(), 1u);
}

TEST_F(ReaderTest, DescriptorStandsInForZeroLocalFields) {
    const auto zip = build_zip({TestEntry{.name = "d.txt", .data = "described", .descriptor = true},
                                TestEntry{.name = "e", .data = "after"}});
    const auto r = read(zip.bytes);
    ASSERT_EQ(r.code, Ok) << r.err;
    ASSERT_EQ(archive_state.entry_count(), 2u);
    EXPECT_EQ(archive_state.entries[0]->local_flags, flag_data_descriptor);
    // The nine bytes of "described". The local header leaves this size at zero, so the value has
    // to come from the central header.
    EXPECT_EQ(archive_state.entries[0]->compressed_size, 9u);
}

TEST_F(ReaderTest, FlagBits13To15AreLeftOutOfTheComparison) {
    const auto zip =
        build_zip({TestEntry{.name = "x", .data = "d", .flags = 0xE000, .local_flags = 0x2000}});
    const auto r = read(zip.bytes);
    ASSERT_EQ(r.code, Ok) << r.err;
    EXPECT_EQ(archive_state.entries[0]->flags, 0xE000);
    EXPECT_EQ(archive_state.entries[0]->local_flags, 0x2000);
}

TEST_F(ReaderTest, NamesDifferingInCaseAreBothKept) {
    const auto zip = build_zip({TestEntry{.name = "readme.txt", .data = "1"},
                                TestEntry{.name = "README.TXT", .data = "2"}});
    ASSERT_EQ(read(zip.bytes).code, Ok);
    ASSERT_EQ(archive_state.entry_count(), 2u);
    const ArchiveEntry* found = find_entry(archive_state, "ReadMe.Txt");
    ASSERT_NE(found, nullptr);
    // Both entries match without regard to case, and either one is accepted: which of them the
    // lookup returns is left open.
    EXPECT_TRUE(found == archive_state.entries[0].get() || found == archive_state.entries[1].get());
}

// Damaged archives: each case damages one byte range of a good two-entry archive
// and names the warnings and the result it must give.
TEST_F(ReaderTest, DamagedArchivesAreRefusedWithTheirWarnings) {
    // The second entry has a descriptor so that the checks on one can be tried as well; the first
    // has its CRC and sizes in the local header.
    const std::vector<TestEntry> entries = {
        TestEntry{.name = "first.txt", .data = "one"},
        TestEntry{.name = "second.txt", .data = "two", .descriptor = true},
    };
    const auto good = build_zip(entries);
    const std::size_t second = good.local_offsets[1];
    // The second central header follows the first, which takes 46 fixed bytes and the nine of
    // "first.txt".
    const std::size_t second_central = good.central_offset + 46 + 9;
    const std::uint32_t crc = test::crc_of("one");
    // Builds the line that reports one differing byte. The offset counts from byte 4 of the local
    // header, just past the signature, so the CRC's first byte at 14 is reported as offset 10 and
    // the compressed size at 18 as offset 14.
    const auto offset_line = [](unsigned offset, unsigned local, unsigned central) {
        char line[80];
        std::snprintf(line, sizeof line,
                      "\tzip warning:  offset %u--local = %02x, central = %02x\n", offset, local,
                      central);
        return std::string(line);
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        ZipError code;
        std::string err;
    };
    // The directory's start is the end record's position less the central size. A size of 0x10000
    // exceeds that position, so the seek fails; end_offset - second + 5 puts the start five bytes
    // before the second entry, where no central header stands, so 0 entries are found.
    const Case cases[] = {
        {"local signature", [&](Bytes& b) { b[second] = 'X'; }, BadStructure,
         "\tzip warning: local header not found for second.txt\n"},
        {"local name length", [&](Bytes& b) { b[second + 26] = 11; }, BadStructure,
         "\tzip warning: name lengths in local and central differ for second.txt\n"},
        {"local name", [&](Bytes& b) { b[second + 30] = 'S'; }, BadStructure,
         "\tzip warning: names in local and central differ for second.txt\n"},
        {"descriptor signature", [&](Bytes& b) { b[second + 30 + 10 + 3] = 'X'; }, BadStructure,
         "\tzip warning: extended local header not found for second.txt\n"},
        {"two CRC bytes",
         [&](Bytes& b) {
             // The first and last of the four CRC bytes are changed and the two between them are
             // left alone, so exactly two lines are due, at offsets 10 and 13.
             b[good.local_offsets[0] + 14] ^= 0xFF;
             b[good.local_offsets[0] + 17] ^= 0x01;
         },
         BadStructure,
         "\tzip warning: local and central headers differ for first.txt\n" +
             offset_line(10, (crc >> 0 & 0xFF) ^ 0xFF, crc >> 0 & 0xFF) +
             offset_line(13, (crc >> 24) ^ 0x01, crc >> 24)},
        {"zero-length name", [&](Bytes& b) { b[second_central + 28] = 0; }, BadStructure,
         "\tzip warning: zero-length name for entry #2\n"},
        {"central size beyond the file start",
         [&](Bytes& b) { put_u32le(&b[good.end_offset + 12], 0x10000); }, BadStructure,
         "fseek: Invalid argument\n"},
        {"descriptor entry with a local compressed size that is not the central one",
         [&](Bytes& b) {
             // The local size finds the descriptor; the central one, which the copy
             // takes, and the descriptor's say 2.
             b[second + 18] = 3;
             // The 30-byte header, the ten letters of "second.txt" and three bytes of data lead to
             // the descriptor; its signature and CRC take 8 more, and then comes the compressed
             // size.
             b[second + 30 + 10 + 3 + 8] = 2;
             b[second_central + 20] = 2;
         },
         BadStructure,
         "\tzip warning: local and central headers differ for second.txt\n" +
             offset_line(14, 3, 2)},
        {"central extra field reaching into the end record",
         [&](Bytes& b) { b[second_central + 30] = 10; }, BadStructure,
         "\tzip warning: central header runs into the end record for entry #2\n"},
        {"central size that starts the walk inside the entries",
         [&](Bytes& b) { put_u32le(&b[good.end_offset + 12], good.end_offset - second + 5); },
         BadStructure,
         "\tzip warning: central directory and end record differ in entries: 0 found, end "
         "record counts 2\n"},
        {"end record counting fewer entries than found",
         [&](Bytes& b) {
             // Both counts are lowered together. Changing only the one for this disk would bring
             // up the multiple disk warning instead.
             b[good.end_offset + 8] = 1;
             b[good.end_offset + 10] = 1;
         },
         BadStructure,
         "\tzip warning: central directory and end record differ in entries: 2 found, end "
         "record counts 1\n"},
        {"sizes that carry the data into the next entry",
         [&](Bytes& b) {
             // The local and central sizes are changed alike, so the comparison of the headers
             // passes and only the check against the next entry's start can catch the extra byte.
             b[good.local_offsets[0] + 18] = 3 + 1;
             b[good.central_offset + 20] = 3 + 1;
         },
         BadStructure, "\tzip warning: local data runs into the next entry for first.txt\n"},
        {"sizes that carry the data into the central directory",
         [&](Bytes& b) {
             b[second_central + 20] = 3 + 1;
             // the local header leaves its size 0; the descriptor agrees with the central one
             b[second + 30 + 10 + 3 + 8] = 3 + 1;
         },
         BadStructure,
         "\tzip warning: local data runs into the central directory for second.txt\n"},
        {"comment past the end", [&](Bytes& b) { b[good.end_offset + 20] = 5; }, UnexpectedEnd, ""},
        {"local offset past the end",
         [&](Bytes& b) { put_u32le(&b[second_central + 42], 0x100000); }, UnexpectedEnd, ""},
    };
    for (const auto& c : cases) {
        // Each case damages a fresh copy, so that it is judged alone and the good archive stays
        // whole for the next one.
        Bytes bytes = good.bytes;
        c.damage(bytes);
        // read does not reset the state, and an earlier refused archive may have left entries or
        // warnings behind.
        reset_run_state();
        const auto r = read(bytes);
        EXPECT_EQ(r.code, c.code) << c.what;
        // The whole error stream is compared, so a case also fails on a surplus warning; the two
        // UnexpectedEnd cases expect none at all.
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

}  // namespace
}  // namespace tavro::archive
