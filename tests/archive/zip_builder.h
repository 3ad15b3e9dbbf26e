/*
 * Lays out an archive in file order in one growing byte vector: preamble, local entries, central
 * headers, end record. Each offset is the vector's size at the moment a part begins, so the order
 * of the appends is the file format itself. build_zip returns those offsets with the bytes, and
 * tests use them to patch single fields or to work out expected positions. ScratchDir puts the
 * bytes on disk and reads results back, and Python can then judge a finished file. Lengths and
 * counts are cast to the width of their fields, so names, extra fields, comments and entry counts
 * must stay below 65536.
 */
#pragma once
// Builds small archives byte by byte for the reader and writer tests, with every
// field under the test's control, and the scratch directory they live in.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/records.h"

namespace tavro::test {

using Bytes = std::vector<std::uint8_t>;

// A plain literal converts up to its first zero byte; pass a view with an explicit length to keep
// zeros.
inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

struct TestEntry {
    std::string name{};
    std::string data{};  // stored as is (method 0)
    Bytes local_extra{};
    Bytes central_extra{};
    Bytes comment{};
    std::uint16_t flags = 0;  // central flags; the local ones are the same unless set below
    // An int, so that -1 can mean unset while 0 remains a value a test can ask for.
    int local_flags = -1;
    std::uint16_t version_made_by = 20;
    // Bit 3: zero CRC and sizes in the local header, a data descriptor behind the data.
    bool descriptor = false;
};

// local_offsets runs parallel to the entries passed in, and all offsets count the preamble.
struct BuiltZip {
    Bytes bytes;
    std::vector<std::size_t> local_offsets;
    std::size_t central_offset = 0;
    std::size_t end_offset = 0;
};

inline void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}
inline void append(Bytes& out, std::string_view more) {
    out.insert(out.end(), more.begin(), more.end());
}
// Low byte first, as ZIP stores its numbers: 0x0102 becomes 02 01.
inline void append_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so the signature 0x06054B50 becomes 50 4B 05 06.
inline void append_u32(Bytes& out, std::uint32_t v) {
    append_u16(out, static_cast<std::uint16_t>(v));
    append_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// The CRC-32 that ZIP uses, started from 0; empty data gives 0.
inline std::uint32_t crc_of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The date is in the high half: (2000 - 1980) << 9 | 1 << 5 | 1 = 0x2821. Written low half first,
// the time comes before the date, as the headers want it.
constexpr std::uint32_t test_dos_time = 0x28210000;  // 2000-01-01 00:00:00

// An archive of stored entries behind the preamble, central offsets counting it.
inline BuiltZip build_zip(const std::vector<TestEntry>& entries, std::string_view preamble = "",
                          std::string_view archive_comment = "") {
    BuiltZip zip;
    append(zip.bytes, preamble);
    for (const auto& e : entries) {
        zip.local_offsets.push_back(zip.bytes.size());
        const std::uint32_t crc = crc_of(e.data);
        const auto size = static_cast<std::uint32_t>(e.data.size());
        std::uint16_t local_flags =
            e.local_flags >= 0 ? static_cast<std::uint16_t>(e.local_flags) : e.flags;
        // Set even over explicit local flags, since the zero fields below only make sense with
        // this bit.
        if (e.descriptor) local_flags |= flag_data_descriptor;
        append_u32(zip.bytes, local_header_signature);
        append_u16(zip.bytes, 10);
        append_u16(zip.bytes, local_flags);
        append_u16(zip.bytes, 0);
        append_u32(zip.bytes, test_dos_time);
        append_u32(zip.bytes, e.descriptor ? 0 : crc);
        append_u32(zip.bytes, e.descriptor ? 0 : size);
        append_u32(zip.bytes, e.descriptor ? 0 : size);
        append_u16(zip.bytes, static_cast<std::uint16_t>(e.name.size()));
        append_u16(zip.bytes, static_cast<std::uint16_t>(e.local_extra.size()));
        append(zip.bytes, e.name);
        append(zip.bytes, e.local_extra);
        append(zip.bytes, e.data);
        if (e.descriptor) {
            append_u32(zip.bytes, data_descriptor_signature);
            // The real values that the local header left at zero: CRC, compressed size,
            // uncompressed size. The two sizes are equal because the data is stored.
            append_u32(zip.bytes, crc);
            append_u32(zip.bytes, size);
            append_u32(zip.bytes, size);
        }
    }
    zip.central_offset = zip.bytes.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The central header carries the true size and CRC even for an entry with a descriptor.
        const auto size = static_cast<std::uint32_t>(e.data.size());
        append_u32(zip.bytes, central_header_signature);
        append_u16(zip.bytes, e.version_made_by);
        append_u16(zip.bytes, 10);
        append_u16(zip.bytes, e.flags | (e.descriptor ? flag_data_descriptor : 0));
        append_u16(zip.bytes, 0);
        append_u32(zip.bytes, test_dos_time);
        append_u32(zip.bytes, crc_of(e.data));
        append_u32(zip.bytes, size);
        append_u32(zip.bytes, size);
        append_u16(zip.bytes, static_cast<std::uint16_t>(e.name.size()));
        append_u16(zip.bytes, static_cast<std::uint16_t>(e.central_extra.size()));
        append_u16(zip.bytes, static_cast<std::uint16_t>(e.comment.size()));
        append_u16(zip.bytes, 0);
        append_u16(zip.bytes, 0);
        // The external attributes: 0x20 is the DOS archive bit.
        append_u32(zip.bytes, 0x20);
        append_u32(zip.bytes, static_cast<std::uint32_t>(zip.local_offsets[i]));
        append(zip.bytes, e.name);
        append(zip.bytes, e.central_extra);
        append(zip.bytes, e.comment);
    }
    zip.end_offset = zip.bytes.size();
    append_u32(zip.bytes, end_record_signature);
    append_u16(zip.bytes, 0);
    append_u16(zip.bytes, 0);
    // The count for this disk and the total are the same; the reader warns when they differ.
    append_u16(zip.bytes, static_cast<std::uint16_t>(entries.size()));
    append_u16(zip.bytes, static_cast<std::uint16_t>(entries.size()));
    // Leaves no gap between the directory and the end record, so the end record's position minus
    // this size is the directory's start.
    append_u32(zip.bytes, static_cast<std::uint32_t>(zip.end_offset - zip.central_offset));
    append_u32(zip.bytes, static_cast<std::uint32_t>(zip.central_offset));
    append_u16(zip.bytes, static_cast<std::uint16_t>(archive_comment.size()));
    append(zip.bytes, archive_comment);
    return zip;
}

// Python's zipfile as an independent reader: the archive opens, every entry's data
// matches its CRC, and the names come out in this order.
inline bool independent_reader_accepts(const std::string& path,
                                       const std::vector<std::string>& names) {
    // Builds the inside of a Python list, such as 'a.txt','c', where the trailing comma is
    // allowed. Names and path go into the command unescaped, so they must hold no quotes or other
    // characters special to the shell or Python.
    std::string expected;
    for (const auto& name : names) expected += "'" + name + "',";
    const std::string command =
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "sys.exit(z.testzip() is not None or z.namelist() != [" +
        expected + "])\" '" + path + "'";
    // testzip returns None when every CRC matches, so the script exits with 0 only if that and the
    // name order both hold. An exception on opening, or no python3 at all, also gives false.
    return std::system(command.c_str()) == 0;
}

// A fresh directory under the system's temporary directory, removed with the object.
class ScratchDir {
public:
    // Two random numbers in the name keep test processes that run side by side out of each other's
    // directories.
    ScratchDir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("tavro-test-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, which would end the
        // program from inside a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const Bytes& bytes) const {
        // The temporary stream closes at the end of this statement, so the bytes are flushed
        // before the caller opens the path. An existing file is truncated first.
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return file(name);
    }
    static Bytes read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Stream buffer iterators take the bytes raw, without skipping whitespace. A file that
        // cannot be opened reads as empty.
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};

}  // namespace tavro::test
