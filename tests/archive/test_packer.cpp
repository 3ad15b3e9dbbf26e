// The entry packer: method choice, the first and the final local header, the data
// descriptor on a pipe, the progress text, and entries left untouched on failure.
#include "archive/packer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "archive/memory_packer.h"
#include "archive/run_ending.h"
#include "archive/writer.h"
#include "archive/zip_builder.h"
#include "driver/errors.h"
#include "driver/run_state.h"
#include "files/patterns.h"
#include "platform/platform.h"

namespace tavro::archive {
namespace {

using test::Bytes;

// The packer's options as the run's settings give them.
PackOptions run_options() {
    // The settings are read at each call, so a test that changes run_settings must do so before it
    // calls pack, as RepackedEntryGetsOnlyTheTimestampField does.
    return {run_settings.extra_fields_on, run_settings.timezone_set};
}

TEST(PercentSaved, RoundsHalvesUpAndNeverGoesNegative) {
    struct Case {
        std::uint32_t in, out;
        unsigned percent;
    };
    // The result is the saved share of the input in percent: 1000 to 406 saves 59.4 and gives 59,
    // while 1000 to 401 saves 59.9 and gives 60. Output larger than the input counts as 0, and an
    // input of 0 must give 0 instead of a division by zero.
    const Case cases[] = {
        {1000, 400, 60},
        {1000, 401, 60},
        {1000, 405, 60},  // 59.5 rounds up
        {1000, 406, 59},
        {1000, 1000, 0},
        {1000, 1200, 0},
        {0, 0, 0},
        {1, 0, 100},
        // Above 2^24 both are scaled down first; near 4 GiB that must not wrap.
        {1u << 25, 1u << 24, 50},
        {0xFFFFFFFF, 0, 100},
        {0xFFFFFFFF, 0x7FFFFFFF, 50},
        {0xFFFFFFF0, 0xFFFFFFC0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_saved(c.in, c.out), c.percent) << c.in << " -> " << c.out;
    }
    // Sizes past 4 GiB (ZIP64 entries) neither wrap nor overflow.
    EXPECT_EQ(percent_saved(0x100000001, 0x100000), 100u);
    // Cut to 32 bits both sizes would be 0. Kept whole, four fifths of the input are saved, hence
    // 80.
    EXPECT_EQ(percent_saved(5ull << 32, 1ull << 32), 80u);
    // The largest 64-bit value cannot be multiplied by 100 without overflow, so this case fails if
    // the percentage is taken on the unscaled sizes.
    EXPECT_EQ(percent_saved(~0ull, ~0ull / 2), 50u);
}

TEST(NameHasSuffix, StoredSuffixesMatchInAnyLetterCase) {
    // A name matches when it ends in a whole listed suffix, dot included: "zip" and "Z" lack the
    // dot, "a.zipx" goes on after the suffix, and ".zi" stops short of it.
    const std::pair<const char*, bool> cases[] = {
        {"DATA.ZIP", true},  {"data.zip", true}, {"x.Z", true},   {"x.z", true},
        {"dir/a.Arj", true}, {"b.lzh", true},    {"c.zoo", true}, {"d.arc", true},
        {"zip", false},      {"a.zipx", false},  {".zi", false},  {"Z", false},
        {"a.txt", false},    {"", false},
    };
    for (const auto& [name, stored] : cases) {
        EXPECT_EQ(name_has_suffix(name, stored_suffixes), stored) << name;
    }
    // Both places in a list must work: .txt is the last element, with no separator after it, and
    // .doc the first.
    EXPECT_TRUE(name_has_suffix("a.txt", ".doc;.txt"));
    EXPECT_TRUE(name_has_suffix("a.doc", ".doc;.txt"));
    EXPECT_FALSE(name_has_suffix("a.txt", ".doc::"));  // empty elements name nothing
}

// What one call of PackerTest::pack gave. Both texts hold the whole stream, so an unexpected
// message fails a comparison instead of passing unseen.
struct Packed {
    Result result;
    std::string out;  // the progress text
    std::string err;
};

class PackerTest : public ::testing::Test {
protected:
    // The tests share the global archive_state and run_settings; without the reset, the output
    // offset, entries and settings of one test would carry over into the next.
    void SetUp() override { reset_run_state(); }

    std::string make_file(const std::string& name, const std::string& content) {
        return dir.write(name, Bytes(content.begin(), content.end()));
    }

    // An entry as the driver hands it to the packer.
    ArchiveEntry entry_for(const std::string& disk_name, const std::string& stored_name) {
        // Fields not set here keep their defaults. A test about an entry read from an old archive
        // fills in the old values on the returned copy.
        ArchiveEntry entry;
        entry.disk_name = disk_name;
        entry.stored_name = stored_name;
        entry.lookup_name = stored_name;
        entry.dos_flag = true;
        entry.mark = 1;
        return entry;
    }

    Packed pack(ArchiveEntry& entry, std::FILE* output) {
        // The capture covers the packing alone and ends before the caller checks anything, so a
        // failing expectation still prints to the real streams.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        RunEnding ending;
        // The same RunEnding must go to pack_entry and to as_the_run_ends: packing can fail in a
        // way that ends the whole run, and the helper carries that out as
        // StoredFileToAPipeEndsTheRun expects.
        const Result result = test::as_the_run_ends(
            pack_entry(archive_state, entry, output, run_options(), ending), ending);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        return {result, out, err};
    }

    test::ScratchDir dir;
};

// Inflates a complete stream in one call. The checks are EXPECT and not ASSERT because gtest's
// fatal assertions return without a value, which a function returning Bytes does not allow.
Bytes inflate_raw(const std::uint8_t* data, std::size_t size, std::size_t expected_size) {
    // The spare byte lets a stream that holds one byte too many show up as a longer result, and it
    // keeps the output buffer from being empty when the expected size is 0.
    Bytes out(expected_size + 1);
    z_stream z{};
    // A negative window size tells zlib to expect raw deflate data, without the zlib header and
    // checksum, which is how a ZIP entry holds it; 15 allows the full 32 KiB window.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);  // the stream ends exactly at the recorded size
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// What the local header at offset says.
struct LocalHeader {
    std::uint16_t version_needed, flags, method;
    std::uint32_t crc, compressed_size, uncompressed_size;
    std::size_t name_length, extra_length;
};
// The caller must make sure that 30 bytes follow offset, as there is no range check. The time and
// date at bytes 10 to 13 are skipped, and the values are listed in the order in which LocalHeader
// declares its fields.
LocalHeader local_header_at(const Bytes& archive, std::size_t offset) {
    const std::uint8_t* p = archive.data() + offset;
    EXPECT_EQ(get_u32le(p), local_header_signature);
    return {get_u16le(p + 4),  get_u16le(p + 6),  get_u16le(p + 8),  get_u32le(p + 14),
            get_u32le(p + 18), get_u32le(p + 22), get_u16le(p + 26), get_u16le(p + 28)};
}

// Every kind of entry into one repositionable archive: the headers are rewritten
// with the final values, the data is what zlib's inflate or a plain comparison
// finds, and Python's zipfile accepts the whole archive.
TEST_F(PackerTest, EntriesPackedToAFileAreCompleteInPlace) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i % 7) + " of some text\n";
    std::string noise(3000, '\0');
    // A fixed seed gives the same bytes on every run, so whether they shrink, and with it the
    // expected method 0, cannot vary between runs.
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    std::filesystem::create_directory(dir.file("sub"));

    struct Case {
        std::string stored_name;
        std::string content;  // none for the directory
        std::uint16_t method;
        std::uint16_t internal_attributes;
        std::uint32_t external_attributes;
        const char* progress;  // "" for a deflated entry, checked apart
    };
    // The table reaches method 0 in three ways: the deflater falls back to it, the .ZIP suffix
    // asks for it, or the entry is a directory. DATA.ZIP expects internal attributes 0 although
    // its content is readable text. The external attributes are DOS ones, 0x20 for a file and 0x10
    // for a directory.
    const Case cases[] = {
        {"text.txt", text, 8, 1, 0x20, ""},
        {"empty", "", 0, 1, 0x20, " (stored 0%)\n"},         // the deflater's store fallback
        {"noise.bin", noise, 0, 0, 0x20, " (stored 0%)\n"},  // the same, for binary data
        {"DATA.ZIP", "PK already packed", 0, 0, 0x20, " (stored 0%)\n"},
        {"sub/", "", 0, 0, 0x10, " (stored 0%)\n"},
    };

    const std::string archive_name = dir.file("out.zip");
    std::FILE* output = std::fopen(archive_name.c_str(), "wb");
    std::vector<std::string> names;
    for (const auto& c : cases) {
        // The directory needs the trailing slash on its disk name too; a directory named without
        // one is refused with no_match, as EntryIsUntouchedWhenTheFileCannotBeUsed shows.
        const std::string disk_name =
            c.stored_name == "sub/" ? dir.file("sub") + "/" : make_file(c.stored_name, c.content);
        auto entry = std::make_unique<ArchiveEntry>(entry_for(disk_name, c.stored_name));
        // Taken before packing because pack_entry moves output_offset past the entry. Each entry
        // must start where the one before it ended.
        const auto offset_before = archive_state.output_offset;
        const auto r = pack(*entry, output);
        ASSERT_EQ(r.result, Ok) << c.stored_name << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(entry->local_offset, offset_before);
        EXPECT_EQ(entry->method, c.method) << c.stored_name;
        EXPECT_EQ(entry->version_needed, c.method == 8 ? 20 : 10) << c.stored_name;
        EXPECT_EQ(entry->version_made_by, 23);
        EXPECT_EQ(entry->flags, 0);
        EXPECT_EQ(entry->local_flags, 0);
        EXPECT_EQ(entry->internal_attributes, c.internal_attributes) << c.stored_name;
        EXPECT_EQ(entry->external_attributes, c.external_attributes) << c.stored_name;
        EXPECT_EQ(entry->crc, test::crc_of(c.content)) << c.stored_name;
        EXPECT_EQ(entry->uncompressed_size, c.content.size());
        // An entry takes its 30-byte fixed header, its name and its data. There is no extra field
        // and, as the output can be repositioned, no descriptor to add.
        EXPECT_EQ(archive_state.output_offset,
                  offset_before + 30 + c.stored_name.size() + entry->compressed_size);
        if (c.method == 8) {
            // The percentage is worked out again in floating point, so the progress text is
            // checked against something other than percent_saved itself. For positive values
            // lround rounds halves up, as percent_saved does.
            const unsigned percent = static_cast<unsigned>(std::lround(
                100.0 * (1.0 - double(entry->compressed_size) / double(c.content.size()))));
            EXPECT_EQ(r.out, " (deflated " + std::to_string(percent) + "%)\n");
        } else {
            EXPECT_EQ(r.out, c.progress) << c.stored_name;
        }
        names.push_back(c.stored_name);
        // The central directory is written from archive_state.entries, so the entry has to be
        // handed over there. The local pointer is empty from here on, which is why this comes
        // after all the checks on it.
        archive_state.entries.push_back(std::move(entry));
    }
    ASSERT_EQ(archive::write_central_directory(archive_state, output), Ok);
    // Closing flushes what stdio still buffers; the archive can only be read back in full after
    // this.
    ASSERT_EQ(std::fclose(output), 0);

    const Bytes archive = test::ScratchDir::read(archive_name);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ArchiveEntry& e = *archive_state.entries[i];
        // The header is read at the recorded local_offset, so a wrong offset fails on the
        // signature before the fields are compared.
        const LocalHeader h = local_header_at(archive, e.local_offset);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.method, e.method);
        EXPECT_EQ(h.version_needed, e.version_needed);
        EXPECT_EQ(h.crc, e.crc);
        EXPECT_EQ(h.compressed_size, e.compressed_size);
        EXPECT_EQ(h.uncompressed_size, e.uncompressed_size);
        EXPECT_EQ(h.extra_length, 0u);
        // The extra field length is left out of the sum because it was just checked to be 0.
        const std::uint8_t* data = archive.data() + e.local_offset + 30 + h.name_length;
        const Bytes content(cases[i].content.begin(), cases[i].content.end());
        if (e.method == 8) {
            EXPECT_EQ(inflate_raw(data, e.compressed_size, content.size()), content);
        } else {
            EXPECT_EQ(Bytes(data, data + e.compressed_size), content) << cases[i].stored_name;
        }
    }
    EXPECT_TRUE(test::independent_reader_accepts(archive_name, names));
}

// A pipe cannot be repositioned: the first header stays with flags 8 and zero CRC
// and sizes, and a descriptor follows the data.
TEST_F(PackerTest, EntriesPackedToAPipeGetADataDescriptor) {
    const std::string text(5000, 'a');
    for (const std::string& content : {std::string(), text}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The stream takes over the write end, so the fclose after packing closes that descriptor
        // as well and only ends[0] is left to close by hand.
        std::FILE* output = fdopen(ends[1], "wb");
        reset_run_state();
        ArchiveEntry entry = entry_for(make_file("f", content), "f");
        const auto r = pack(entry, output);
        std::fclose(output);
        // The archive is written completely before it is read, so it must fit into the pipe's own
        // buffer or the packer would block. Both inputs pack to very little, 5000 equal letters
        // included, and one read fetches it all.
        Bytes written(70000);
        const auto got = read(ends[0], written.data(), written.size());
        close(ends[0]);
        ASSERT_EQ(r.result, Ok) << r.err;
        ASSERT_GT(got, 0);
        written.resize(static_cast<std::size_t>(got));

        // This holds for the empty input too, which a file output would store: the header has
        // already gone down the pipe with method 8 and cannot be changed to 0.
        EXPECT_EQ(entry.method, 8);
        EXPECT_EQ(entry.flags, 8);
        EXPECT_EQ(entry.local_flags, 8);
        const LocalHeader h = local_header_at(written, 0);
        EXPECT_EQ(h.flags, 8);
        EXPECT_EQ(h.method, 8);
        EXPECT_EQ(h.crc, 0u);
        EXPECT_EQ(h.compressed_size, 0u);
        // The data starts after 30 bytes of fixed header and the one-byte name "f"; there is no
        // extra field.
        const std::size_t data_start = 31;
        // The descriptor's 16 bytes are four 32-bit values: signature, CRC, compressed size and
        // uncompressed size.
        ASSERT_EQ(written.size(), data_start + entry.compressed_size + 16);
        EXPECT_EQ(archive_state.output_offset, written.size());
        if (content.empty()) {
            // An empty input still gives a valid stream: a last-block bit, two bits for fixed
            // codes and the seven-bit end-of-block code, ten bits padded to the two bytes 03 00.
            EXPECT_EQ(Bytes(written.begin() + data_start, written.end() - 16), (Bytes{0x03, 0x00}));
            EXPECT_EQ(r.out, " (deflated 0%)\n");
        }
        EXPECT_EQ(inflate_raw(&written[data_start], entry.compressed_size, content.size()),
                  Bytes(content.begin(), content.end()));
        // Located from the end of the output, so that its place does not depend on the compressed
        // size that it is there to confirm.
        const std::uint8_t* descriptor = &written[written.size() - 16];
        EXPECT_EQ(get_u32le(descriptor), data_descriptor_signature);
        EXPECT_EQ(get_u32le(descriptor + 4), test::crc_of(content));
        EXPECT_EQ(get_u32le(descriptor + 8), entry.compressed_size);
        EXPECT_EQ(get_u32le(descriptor + 12), content.size());
    }
}

TEST_F(PackerTest, StoredFileToAPipeEndsTheRun) {
    const std::string name = make_file("a.zip", "packed");
    // The block runs in a child process, since the run is expected to exit. A pipe that cannot be
    // made aborts instead, which does not match the expected exit status. The .zip suffix is what
    // selects storing here, and the message is a regular expression, hence the escaped
    // parentheses.
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0) std::abort();
            ArchiveEntry entry = entry_for(name, "a.zip");
            RunEnding ending;
            (void)test::as_the_run_ends(
                pack_entry(archive_state, entry, fdopen(ends[1], "wb"), run_options(), ending),
                ending);
        },
        testing::ExitedWithCode(exit_status(BadArguments)),
        "zip error: Invalid command arguments \\(zip -0 not supported for I/O on pipes or "
        "devices\\)");
}

// An old entry packed again loses the extra fields it had and keeps its comment;
// with TZ set it gets the 9-byte field in both headers instead.
TEST_F(PackerTest, RepackedEntryGetsOnlyTheTimestampField) {
    std::filesystem::create_directory(dir.file("d"));
    for (const bool timezone_set : {true, false}) {
        reset_run_state();
        // Set after the reset, which would undo it, and before pack, which reads the settings.
        run_settings.timezone_set = timezone_set;
        ArchiveEntry entry = entry_for(dir.file("d") + "/", "d/");
        // Old values that must not survive: both extra fields are replaced, or left empty when TZ
        // is not set, while the comment stays.
        entry.extra = {1, 2, 3};
        entry.central_extra = {4, 5};
        entry.comment = test::bytes_of("old comment");

        const std::string archive_name = dir.file("out.zip");
        std::FILE* output = std::fopen(archive_name.c_str(), "wb");
        const auto r = pack(entry, output);
        std::fclose(output);
        ASSERT_EQ(r.result, Ok) << r.err;
        EXPECT_EQ(r.out, " (stored 0%)\n");
        EXPECT_TRUE(entry.extra.empty());  // released once the local header is final
        EXPECT_EQ(entry.comment, test::bytes_of("old comment"));

        const Bytes archive = test::ScratchDir::read(archive_name);
        // A directory has no data, so everything after the 30-byte header and the two-byte name
        // "d/" is the extra field.
        const Bytes field(archive.begin() + 32, archive.end());
        EXPECT_EQ(local_header_at(archive, 0).extra_length, field.size());
        EXPECT_EQ(entry.central_extra, field);
        if (timezone_set) {
            ASSERT_EQ(field.size(), 9u);
            // The field is the extended timestamp: the tag "UT", a length of 5 in little-endian
            // order, and a flags byte of 1 for the modification time alone. The four bytes of the
            // time follow, giving 4 + 5 = 9; they depend on the directory and are not compared.
            EXPECT_EQ(Bytes(field.begin(), field.begin() + 5),
                      (Bytes{0x55, 0x54, 0x05, 0x00, 0x01}));
        } else {
            EXPECT_TRUE(field.empty());
        }
    }
}

// When the packer gives up before the input is open, the entry must be exactly as
// it was, so that the driver can still copy the old entry.
TEST_F(PackerTest, EntryIsUntouchedWhenTheFileCannotBeUsed) {
    std::filesystem::create_directory(dir.file("a_dir"));
    const std::string plain = make_file("plain", "x");
    // A socket can be examined but not opened, also by root.
    const std::string socket_name = dir.file("sock");
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_name.c_str());
    // Binding is what creates the socket's name in the directory; without it this case would only
    // repeat the one for the absent file.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string disk_name, stored_name;
        Result result;
    };
    const Case cases[] = {
        {dir.file("absent"), "absent", OpenFailure},
        {socket_name, "sock", OpenFailure},
        {dir.file("a_dir"), "a_dir", no_match},  // a directory where a file was named
        {plain + "/", "plain/", no_match},       // and the reverse
    };
    std::FILE* output = std::fopen(dir.file("out.zip").c_str(), "wb");
    for (const auto& c : cases) {
        ArchiveEntry entry = entry_for(c.disk_name, c.stored_name);
        // These stand for an entry loaded from an old archive. They differ from what packing a
        // small file would set, so an early write to one of these fields shows up in the
        // comparisons.
        entry.version_made_by = 0x0317;
        entry.method = 8;
        entry.crc = 0x12345678;
        entry.compressed_size = 99;
        entry.local_offset = 1234;
        entry.local_flags = 8;
        entry.extra = {1, 2, 3};
        entry.central_extra = {4};
        entry.internal_attributes = 1;
        entry.external_attributes = 0x81A40000;
        const ArchiveEntry before = entry;
        // The offset is set apart from the stream's real position, 0, so the two checks at the end
        // are independent: one sees a changed offset, the other sees bytes written to the stream.
        archive_state.output_offset = 777;
        const auto r = pack(entry, output);
        EXPECT_EQ(r.result, c.result) << c.disk_name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entry.version_made_by, before.version_made_by);
        EXPECT_EQ(entry.method, before.method);
        EXPECT_EQ(entry.crc, before.crc);
        EXPECT_EQ(entry.compressed_size, before.compressed_size);
        EXPECT_EQ(entry.local_offset, before.local_offset);
        EXPECT_EQ(entry.local_flags, before.local_flags);
        EXPECT_EQ(entry.extra, before.extra);
        EXPECT_EQ(entry.central_extra, before.central_extra);
        EXPECT_EQ(entry.internal_attributes, before.internal_attributes);
        EXPECT_EQ(entry.external_attributes, before.external_attributes);
        EXPECT_EQ(entry.dos_time, before.dos_time);
        EXPECT_EQ(archive_state.output_offset, 777u);
        EXPECT_EQ(std::ftell(output), 0);
    }
    std::fclose(output);
    close(s);
}

TEST_F(PackerTest, ReadErrorKeepsTheBytesReadAndWarns) {
    // Reading this process's memory at offset 0 fails with an I/O error.
    if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
    // The link's .zip suffix makes the packer store the entry, so this covers a read error in the
    // plain copy; the deflating paths have their own test below.
    std::filesystem::create_symlink("/proc/self/mem", dir.file("memory.zip"));
    ArchiveEntry entry = entry_for(dir.file("memory.zip"), "memory.zip");
    std::FILE* output = std::fopen(dir.file("out.zip").c_str(), "wb");
    const auto r = pack(entry, output);
    std::fclose(output);
    EXPECT_EQ(r.result, Ok);
    // The system's reason comes first, then the line naming the entry by its stored name and not
    // by its path on disk. The result is still Ok, and only warnings_issued records that something
    // went wrong.
    EXPECT_EQ(r.err, "\nzip warning: " + std::string(std::strerror(EIO)) +
                         "\n\tzip warning: could not read input file: memory.zip\n");
    EXPECT_EQ(r.out, " (stored 0%)\n");
    // The very first read fails, so the bytes kept are none and the entry is stored with size 0.
    EXPECT_EQ(entry.compressed_size, 0u);
    EXPECT_TRUE(warnings_issued());
}

// A read error midway through a deflated file, on every path that deflates one
// (one thread, the parallel deflater, a worker's packing into memory, standard
// input), ends the entry as it ends a stored copy: the bytes read before it are
// the entry's, and the same two warnings follow the data.
TEST_F(PackerTest, ReadErrorInADeflatedFileKeepsTheBytesReadAndWarns) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "row " + std::to_string(i % 97) + " text\n";
    const std::string disk_name = make_file("text.txt", text);
    // Past two segments of the parallel deflater, whose own path then runs.
    constexpr std::size_t read_before_error = 200000;
    // The expected content of the entry on each path. The file itself is longer, at least 300000
    // bytes, so the error falls inside it and not at its end.
    const std::string kept = text.substr(0, read_before_error);
    // Three threads with 32 KiB segments; 200000 bytes make a little over six of them. One
    // deflater serves the whole loop, although only one of the four ways uses it.
    compress::ParallelDeflater parallel(3, {32u << 10, 16u << 10});

    enum class Way { one_thread, parallel, in_memory, standard_input };
    for (Way way : {Way::one_thread, Way::parallel, Way::in_memory, Way::standard_input}) {
        reset_run_state();
        const bool from_stdin = way == Way::standard_input;
        ArchiveEntry entry = entry_for(from_stdin ? "-" : disk_name, "text.txt");
        const std::string archive_name = dir.file("out.zip");
        std::FILE* output = std::fopen(archive_name.c_str(), "wb");
        // Descriptor 0 is pointed at the input file for each of the four ways, though only
        // standard_input reads it. The copy is needed to give the process its own standard input
        // back afterwards.
        const int saved_stdin = dup(0);
        const int file = open(disk_name.c_str(), O_RDONLY);
        dup2(file, 0);
        close(file);

        // The failure is switched on only after the setup and off again, with -1, before the
        // archive is read back, so that it meets the packing alone.
        platform::fail_input_reads_after(read_before_error);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        RunEnding ending;
        PackOptions options = run_options();
        if (way == Way::parallel) options.parallel_deflater = &parallel;
        // None where the memory packer left the file to streaming.
        std::optional<Result> result;
        if (way == Way::in_memory) {
            compress::Deflater deflater;
            const PackedData packed =
                pack_into_memory({disk_name, false, false, true}, true, deflater, 1 << 20);
            // If the file was not packed into memory, result stays empty and the comparison with
            // Ok below fails, so a path that was not taken cannot pass for a good one.
            if (packed.packed) {
                result =
                    write_packed_entry(archive_state, entry, output, options, packed, true, ending);
            }
        } else {
            result = pack_entry(archive_state, entry, output, options, ending);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        platform::fail_input_reads_after(-1);
        dup2(saved_stdin, 0);
        close(saved_stdin);
        ASSERT_EQ(std::fclose(output), 0);

        const int n = static_cast<int>(way);
        ASSERT_EQ(result, Ok) << n;
        EXPECT_EQ(err, "\nzip warning: " + std::string(std::strerror(EIO)) +
                           "\n\tzip warning: could not read input file: text.txt\n")
            << n;
        // The text must say deflated on each path; a fallback to storing would keep the right
        // bytes and still miss the purpose of the test.
        EXPECT_TRUE(out.starts_with(" (deflated ")) << n << out;
        EXPECT_TRUE(warnings_issued()) << n;
        EXPECT_EQ(entry.method, 8) << n;
        EXPECT_EQ(entry.uncompressed_size, read_before_error) << n;
        // The CRC covers just the bytes before the error. A CRC taken over the whole file would
        // give an archive that fails its own check on extraction.
        EXPECT_EQ(entry.crc, test::crc_of(kept)) << n;
        const Bytes archive = test::ScratchDir::read(archive_name);
        const LocalHeader h = local_header_at(archive, 0);
        EXPECT_EQ(h.crc, entry.crc) << n;
        EXPECT_EQ(h.uncompressed_size, read_before_error) << n;
        const std::uint8_t* data = archive.data() + 30 + h.name_length + h.extra_length;
        EXPECT_EQ(inflate_raw(data, entry.compressed_size, kept.size()),
                  Bytes(kept.begin(), kept.end()))
            << n;
    }
}

// An entry whose local header lies past 4 GiB keeps a classic local header; only
// its central header needs the ZIP64 field.
TEST_F(PackerTest, EntryPastFourGibibytesKeepsAClassicLocalHeader) {
    const std::string name = make_file("small", "some data");
    const std::string archive = dir.file("sparse.zip");
    std::FILE* output = std::fopen(archive.c_str(), "wb");
    // 16 bytes past 4 GiB: cut to 32 bits this would be 16, so an offset narrowed on the way is
    // seen at once.
    constexpr std::uint64_t offset = 0x100000010;
    // Seeking past the end and writing there leaves a hole, so on a file system with sparse files
    // the archive takes up little disk space.
    ASSERT_EQ(fseeko(output, static_cast<off_t>(offset), SEEK_SET), 0);
    // The packer records output_offset as the entry's place, so it has to agree with the stream
    // position set above.
    archive_state.output_offset = offset;
    ArchiveEntry entry = entry_for(name, "small");
    const auto r = pack(entry, output);
    std::fclose(output);
    EXPECT_EQ(r.result, Ok);
    EXPECT_EQ(entry.local_offset, offset);
    EXPECT_FALSE(entry.local_zip64);
    EXPECT_EQ(entry.version_needed, 10);  // nine bytes do not shrink: stored
    // The 30-byte header, the five letters of "small" and the nine bytes of "some data".
    EXPECT_EQ(archive_state.output_offset, offset + 30 + 5 + 9);

    std::FILE* in = std::fopen(archive.c_str(), "rb");
    ASSERT_EQ(fseeko(in, static_cast<off_t>(offset), SEEK_SET), 0);
    // Only the fixed part of the header is read, from its place past 4 GiB; loading the whole file
    // as the other tests do would take more than 4 GiB of memory.
    Bytes header(30);
    ASSERT_EQ(std::fread(header.data(), 1, header.size(), in), header.size());
    std::fclose(in);
    EXPECT_EQ(get_u32le(&header[0]), local_header_signature);
    // The real size stands in the classic 32-bit field; a ZIP64 local header would have 0xFFFFFFFF
    // here and the size in an extra field.
    EXPECT_EQ(get_u32le(&header[18]), 9u);
    EXPECT_EQ(get_u16le(&header[28]), 0u);  // no extra field
}

}  // namespace
}  // namespace tavro::archive
