// The record writers, the central directory and the block copy of old entries.
#include "archive/writer.h"

#include <gtest/gtest.h>

#include "archive/reader.h"
#include "driver/errors.h"
#include "driver/run_state.h"
#include "files/patterns.h"
#include "zip_builder.h"

namespace tavro::archive {
namespace {

using test::build_zip;
using test::Bytes;
using test::TestEntry;

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override { reset_run_state(); }

    // An old archive with a preamble, a local extra field longer than its central
    // one, an entry comment, an entry with a data descriptor and an archive comment.
    test::BuiltZip old_archive() {
        TestEntry a{.name = "a.txt", .data = "alpha alpha", .comment = test::bytes_of("kept")};
        a.local_extra = Bytes(12, 0xAA);
        a.central_extra = {0x55, 0x54, 0x00, 0x00};
        a.version_made_by = 0x0B17;
        TestEntry b{
            .name = "b/described.bin", .data = std::string("\0\xFF\x10", 3), .descriptor = true};
        TestEntry c{.name = "c", .data = ""};
        return build_zip({a, b, c}, std::string(100, 'P'), "0123456789");
    }

    // Reads old, then writes every entry as a copy behind preamble bytes of the
    // old archive, as the driver does; returns the new archive's path.
    // The entries from kept_from on are then held as their central headers alone, as
    // a new entry is once written.
    std::string copy_all(const test::BuiltZip& old, std::size_t preamble,
                         std::size_t kept_from = SIZE_MAX) {
        const std::string old_name = dir.write("old.zip", old.bytes);
        testing::internal::CaptureStdout();  // the preamble message
        EXPECT_EQ(read_archive(archive_state, old_name), Ok);
        testing::internal::GetCapturedStdout();
        const std::string new_name = dir.file("new.zip");
        std::FILE* in = std::fopen(old_name.c_str(), "rb");
        std::FILE* out = std::fopen(new_name.c_str(), "wb");
        std::fwrite(old.bytes.data(), 1, preamble, out);
        archive_state.output_offset = preamble;
        for (auto& entry : archive_state.entries) {
            EXPECT_EQ(copy_entry(archive_state, *entry, in, out), Ok);
        }
        auto& entries = archive_state.entries;
        for (std::size_t i = kept_from; i < entries.size(); ++i) {
            keep_central_header(*entries[i], archive_state.new_records);
        }
        if (kept_from < entries.size()) entries.resize(kept_from);
        EXPECT_EQ(write_central_directory(archive_state, out), Ok);
        std::fclose(in);
        EXPECT_EQ(std::fclose(out), 0);
        return new_name;
    }

    test::ScratchDir dir;
};

TEST_F(WriterTest, CopyingEveryEntryBehindTheSamePreambleGivesTheSameBytes) {
    const auto old = old_archive();
    const std::string copy = copy_all(old, 100);
    EXPECT_EQ(test::ScratchDir::read(copy), old.bytes);
    EXPECT_TRUE(test::independent_reader_accepts(copy, {"a.txt", "b/described.bin", "c"}));
}

TEST_F(WriterTest, EntriesHeldAsTheirCentralHeadersGiveTheSameBytes) {
    const auto old = old_archive();
    for (std::size_t kept_from : {0, 1, 2}) {
        reset_run_state();
        const std::string copy = copy_all(old, 100, kept_from);
        EXPECT_EQ(test::ScratchDir::read(copy), old.bytes) << kept_from;
        EXPECT_EQ(archive_state.entry_count(), 3u);
    }
}

TEST_F(WriterTest, CopiedEntriesKeepEverythingButTheirOffset) {
    const auto old = old_archive();
    const std::string copy = copy_all(old, 0);  // the preamble is left out: offsets move
    EXPECT_TRUE(test::independent_reader_accepts(copy, {"a.txt", "b/described.bin", "c"}));

    ArchiveState again;
    ASSERT_EQ(read_archive(again, copy), Ok);
    ASSERT_EQ(again.entry_count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const ArchiveEntry& e = *again.entries[i];
        EXPECT_EQ(e.local_offset, old.local_offsets[i] - 100) << i;
    }
    const ArchiveEntry& a = *again.entries[0];
    EXPECT_EQ(a.version_made_by, 0x0B17);
    EXPECT_EQ(a.extra, Bytes(12, 0xAA));
    EXPECT_EQ(a.central_extra, (Bytes{0x55, 0x54, 0x00, 0x00}));
    EXPECT_EQ(a.comment, test::bytes_of("kept"));
    EXPECT_EQ(again.entries[1]->local_flags, flag_data_descriptor);
    EXPECT_EQ(again.comment, test::bytes_of("0123456789"));
    EXPECT_EQ(again.preamble_length, 0u);
}

TEST_F(WriterTest, ArchiveWithoutEntriesIsABareEndRecord) {
    const std::string name = dir.file("empty.zip");
    std::FILE* out = std::fopen(name.c_str(), "wb");
    archive_state.output_offset = 7;
    archive_state.comment = test::bytes_of("0123456789");
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_central_directory(archive_state, out), Ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tzip warning: zip file empty\n");
    std::fclose(out);

    Bytes expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0,  0,
                      0,    0,    0,    0,    0, 7, 0, 0, 0, 10, 0};
    test::append(expected, "0123456789");
    EXPECT_EQ(test::ScratchDir::read(name), expected);
    EXPECT_EQ(archive_state.output_offset, 7u);
}

// A count past the 16-bit fields is the escape there, never its low bits.
TEST_F(WriterTest, EndRecordCountsPastTheFieldsHoldTheEscape) {
    const std::string name = dir.file("end.bin");
    std::FILE* out = std::fopen(name.c_str(), "wb");
    EXPECT_EQ(write_end_record(65537, 0x01020304, 0x0A0B0C0D, {}, out), Ok);
    std::fclose(out);
    const Bytes expected = {0x50, 0x4B, 0x05, 0x06, 0, 0,    0,    0,    0xFF, 0xFF, 0xFF,
                            0xFF, 4,    3,    2,    1, 0x0D, 0x0C, 0x0B, 0x0A, 0,    0};
    EXPECT_EQ(test::ScratchDir::read(name), expected);
}

TEST_F(WriterTest, ShortWritesOfNamesExtrasAndCommentsFail) {
    // An unbuffered stream on a full device: every write comes up short.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    ArchiveEntry entry;
    entry.stored_name = "name";
    EXPECT_EQ(write_local_header(entry, full), TempFailure);
    EXPECT_EQ(write_central_header(entry, full), TempFailure);
    EXPECT_EQ(write_end_record(0, 0, 0, test::bytes_of("comment"), full), TempFailure);
    std::fclose(full);
}

// A recorded size that runs past the end of the old archive: a copy that stopped
// early would leave the new offsets pointing at the wrong bytes.
TEST_F(WriterTest, CopyRunningPastTheEndOfTheOldArchiveFails) {
    // The reader refuses sizes that run past the central directory, so the old
    // archive shrinks after it was read: it now ends inside the entry's data.
    const auto old = build_zip({TestEntry{.name = "x", .data = "data"}});
    const std::string old_name = dir.write("old.zip", old.bytes);
    ASSERT_EQ(read_archive(archive_state, old_name), Ok);
    dir.write("old.zip", Bytes(old.bytes.begin(), old.bytes.begin() + 30 + 1 + 2));

    std::FILE* in = std::fopen(old_name.c_str(), "rb");
    std::FILE* out = std::fopen(dir.file("new.zip").c_str(), "wb");
    EXPECT_EQ(copy_entry(archive_state, *archive_state.entries[0], in, out), UnexpectedEnd);
    std::fclose(in);
    std::fclose(out);
}

// Only the values that a classic field cannot hold move into ZIP64 records, and
// their classic fields hold the escape. An entry copied from an old archive keeps the
// values its old field held (read_as), a 0xFFFFFFFF that stood for itself included,
// and only an offset that needs it joins them.
TEST_F(WriterTest, ValuesPastThirtyTwoBitsGoIntoZip64Fields) {
    constexpr std::uint64_t gib4 = 0x100000000;
    constexpr std::uint8_t read = zip64_as_read;
    constexpr std::uint8_t sizes = zip64_holds_uncompressed | zip64_holds_compressed;
    struct Case {
        const char* what;
        std::uint64_t uncompressed, compressed, offset;
        Bytes field;  // the ZIP64 field's data, in the central header
        std::uint8_t read_as = 0;
        std::uint16_t version_needed = 0;  // 0: 45 with a field, else 20
    };
    const auto le64 = [](std::uint64_t v) {
        Bytes b(8);
        put_u64le(b.data(), v);
        return b;
    };
    const auto concat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"classic", 10, 5, 100, {}},
        {"just below", 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, {}},
        {"the escape itself", 0xFFFFFFFF, 5, 100, le64(0xFFFFFFFF)},
        {"offset only", 10, 5, gib4 + 7, le64(gib4 + 7)},
        {"sizes only", gib4 + 1, gib4, 100, concat(le64(gib4 + 1), le64(gib4))},
        {"compressed and offset", 10, gib4, gib4 * 2, concat(le64(gib4), le64(gib4 * 2))},
        {"copied, 0xFFFFFFFF for itself", 0xFFFFFFFF, 0xFFFFFFFF, 100, {}, read, 20},
        {"copied, small sizes in the field", 10, 5, 100, concat(le64(10), le64(5)), read | sizes,
         20},
        {"copied, offset kept in the field", 10, 5, 100, le64(100), read | zip64_holds_offset, 20},
        {"copied, 0xFFFFFFFF for itself, offset past 4 GiB", 0xFFFFFFFF, 5, gib4,
         concat(le64(0xFFFFFFFF), le64(gib4)), read},
    };
    for (const auto& c : cases) {
        ArchiveEntry entry;
        entry.stored_name = "e";
        entry.version_needed = 20;
        entry.uncompressed_size = c.uncompressed;
        entry.compressed_size = c.compressed;
        entry.local_offset = c.offset;
        entry.central_zip64 = c.read_as;
        entry.central_extra = {0x55, 0x54, 0x00, 0x00};
        const std::string name = dir.file("central.bin");
        std::FILE* out = std::fopen(name.c_str(), "wb");
        ASSERT_EQ(write_central_header(entry, out), Ok);
        std::fclose(out);
        const Bytes h = test::ScratchDir::read(name);
        ASSERT_EQ(h.size(), central_header_length(entry)) << c.what;
        const std::uint16_t version = c.version_needed  ? c.version_needed
                                      : c.field.empty() ? 20
                                                        : 45;
        EXPECT_EQ(get_u16le(&h[6]), version) << c.what;
        // A value the field holds leaves the escape in its classic field; with a field,
        // a reader takes every escape from it.
        const auto classic = [&](std::uint8_t bit, std::uint64_t value) {
            const bool held = (c.read_as & bit) != 0 || (!c.field.empty() && value >= escape32);
            return held ? escape32 : static_cast<std::uint32_t>(value);
        };
        EXPECT_EQ(get_u32le(&h[20]), classic(zip64_holds_compressed, c.compressed)) << c.what;
        EXPECT_EQ(get_u32le(&h[24]), classic(zip64_holds_uncompressed, c.uncompressed)) << c.what;
        EXPECT_EQ(get_u32le(&h[42]), classic(zip64_holds_offset, c.offset)) << c.what;
        Bytes extra(h.begin() + 47, h.end());
        Bytes expected;
        if (!c.field.empty()) {
            expected = {0x01, 0x00, static_cast<std::uint8_t>(c.field.size()), 0x00};
            expected = concat(expected, c.field);
        }
        expected = concat(expected, entry.central_extra);
        EXPECT_EQ(get_u16le(&h[30]), expected.size()) << c.what;
        EXPECT_EQ(extra, expected) << c.what;
    }
}

// The descriptor's writer, its length and the packer's limit agree on its width at
// every size around 4 GiB: 4-byte sizes hold up to 0xFFFFFFFF without a local ZIP64
// field, 8-byte ones follow the field.
TEST_F(WriterTest, DataDescriptorLengthIsTheLengthWritten) {
    constexpr std::uint64_t gib4 = 0x100000000;
    struct Case {
        bool local_zip64;
        std::uint64_t uncompressed;
        std::size_t length;
    };
    const Case cases[] = {
        {false, gib4 - 2, 16}, {false, gib4 - 1, 16}, {false, gib4, 24}, {false, gib4 + 1, 24},
        {true, gib4 - 2, 24},  {true, gib4 - 1, 24},  {true, gib4, 24},  {true, 5, 24},
    };
    for (const auto& c : cases) {
        ArchiveEntry entry;
        entry.local_flags = flag_data_descriptor;
        entry.local_zip64 = c.local_zip64;
        entry.crc = 0x12345678;
        entry.compressed_size = 1000;
        entry.uncompressed_size = c.uncompressed;
        const std::string name = dir.file("descriptor.bin");
        std::FILE* out = std::fopen(name.c_str(), "wb");
        write_data_descriptor(entry, out);
        std::fclose(out);
        const Bytes d = test::ScratchDir::read(name);
        const std::string what =
            std::to_string(c.local_zip64) + " " + std::to_string(c.uncompressed);
        EXPECT_EQ(data_descriptor_length(entry), c.length) << what;
        ASSERT_EQ(d.size(), c.length) << what;
        EXPECT_EQ(descriptor_sizes_wide(c.local_zip64, 1000, c.uncompressed), c.length == 24);
        const std::uint64_t size_read = c.length == 24 ? get_u64le(&d[16]) : get_u32le(&d[12]);
        EXPECT_EQ(size_read, c.uncompressed) << what;
    }
}

// An old entry copied past 4 GiB gains a ZIP64 field of 12 bytes for its offset: with
// an extra field that leaves no room for them, its central header is refused, never
// written with a length that wraps.
TEST_F(WriterTest, AnOldExtraFieldWithNoRoomForItsZip64FieldIsRefused) {
    for (const std::size_t extra : {std::size_t{65523}, std::size_t{65524}, std::size_t{65535}}) {
        reset_run_state();
        auto entry = std::make_unique<ArchiveEntry>();
        entry->stored_name = "e";
        entry->lookup_name = "e";
        entry->central_zip64 = zip64_as_read;
        entry->local_offset = 5ull << 30;
        entry->central_extra = std::vector<std::uint8_t>(extra, 0);
        const bool fits = extra + 12 <= 0xFFFF;
        const std::string name = dir.file("central.bin");
        std::FILE* out = std::fopen(name.c_str(), "wb");
        EXPECT_EQ(write_central_header(*entry, out), fits ? Ok : BadStructure) << extra;
        std::fclose(out);
        EXPECT_EQ(test::ScratchDir::read(name).size(), fits ? central_header_length(*entry) : 0u);

        archive_state.entries.push_back(std::move(entry));
        RunEnding ending;
        EXPECT_EQ(check_central_headers(archive_state, ending), fits ? Ok : ends_the_run) << extra;
        if (fits) continue;
        EXPECT_EQ(ending.code, WriteFailure);
        EXPECT_EQ(
            ending.detail,
            "e: extra field past 65535 bytes with its ZIP64 field, too large for a zip entry");
    }
}

// A central directory that starts at or past 0xFFFFFFFF or holds 65535 entries or
// more (the escape values themselves included) gets the ZIP64 end record and its
// locator; the classic record keeps what fits.
TEST_F(WriterTest, CentralDirectoryPastTheClassicLimitsGetsZip64EndRecords) {
    struct Case {
        std::size_t entries;
        std::uint64_t central_offset;
    };
    for (const Case c : {Case{65534, 1000}, Case{65535, 1000}, Case{65536, 1000},
                         Case{1, 0xFFFFFFFEull}, Case{1, 0xFFFFFFFFull}, Case{1, 0x1FFFFFFFFull}}) {
        reset_run_state();
        for (std::size_t i = 0; i < c.entries; ++i) {
            auto entry = std::make_unique<ArchiveEntry>();
            entry->stored_name = "n";
            archive_state.entries.push_back(std::move(entry));
        }
        archive_state.output_offset = c.central_offset;
        const std::string name = dir.file("directory.bin");
        std::FILE* out = std::fopen(name.c_str(), "wb");
        ASSERT_EQ(write_central_directory(archive_state, out), Ok);
        std::fclose(out);
        const Bytes d = test::ScratchDir::read(name);
        const std::uint64_t central_size = c.entries * (46 + 1);
        const bool zip64 = c.entries >= 65535 || c.central_offset >= 0xFFFFFFFF;
        ASSERT_EQ(d.size(), central_size + (zip64 ? 56 + 20 : 0) + 22) << c.entries;
        const std::uint8_t* end = &d[d.size() - 22];
        EXPECT_EQ(get_u32le(end), end_record_signature);
        EXPECT_EQ(get_u16le(end + 8), c.entries >= 65535 ? 0xFFFF : c.entries);
        EXPECT_EQ(get_u16le(end + 10), get_u16le(end + 8));
        EXPECT_EQ(get_u32le(end + 12), central_size);
        EXPECT_EQ(get_u32le(end + 16), classic32(c.central_offset));
        if (!zip64) continue;
        const std::uint8_t* record = &d[central_size];
        const Bytes fixed = {0x50, 0x4B, 0x06, 0x06, 44, 0, 0, 0, 0, 0, 0, 0,
                             45,   0,    45,   0,    0,  0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(Bytes(record, record + 24), fixed);
        EXPECT_EQ(get_u64le(record + 24), c.entries);
        EXPECT_EQ(get_u64le(record + 32), c.entries);
        EXPECT_EQ(get_u64le(record + 40), central_size);
        EXPECT_EQ(get_u64le(record + 48), c.central_offset);
        const std::uint8_t* locator = record + 56;
        EXPECT_EQ(get_u32le(locator), zip64_locator_signature);
        EXPECT_EQ(get_u32le(locator + 4), 0u);
        EXPECT_EQ(get_u64le(locator + 8), c.central_offset + central_size);
        EXPECT_EQ(get_u32le(locator + 16), 1u);
    }
}

}  // namespace
}  // namespace tavro::archive
