// The header parsers and their cursor: every field comes from the place records.h
// names for it, and the ZIP64 values replace exactly the escaped fields.
#include "archive/header_parse.h"

#include <gtest/gtest.h>

#include <vector>

#include "archive/byte_cursor.h"

namespace tavro::archive {
namespace {

// The cursor starts at offset 1, so the first read skips 0x01 and takes 0x02 and 0x03, low byte
// first, as 0x0302. The four-byte read then ends at 1 + 2 + 4 = 7, the size of the array. Landing
// exactly on the end is no overrun; only the read after it sets the flag, gives 0 and leaves the
// position where it was.
TEST(ByteCursor, ReadsLittleEndianFieldsInOrderAndNothingPastTheEnd) {
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteCursor cursor(bytes, sizeof bytes, 1);
    EXPECT_EQ(cursor.u16(), 0x0302);
    EXPECT_EQ(cursor.u32(), 0x07060504u);
    EXPECT_FALSE(cursor.overrun());
    EXPECT_EQ(cursor.u16(), 0);  // one byte is left: it is not taken
    EXPECT_TRUE(cursor.overrun());
    EXPECT_EQ(cursor.at(), sizeof bytes);
}

// Each field gets a distinct value at its named offset, so a cursor that reads one
// field in the wrong order or width gives a wrong value.
TEST(HeaderParse, FieldsComeFromTheirNamedPlaces) {
    std::uint8_t central[central_header_bytes] = {};
    put_u32le(central, central_header_signature);
    // The high byte, 3, marks the entry as made on Unix, which the dos_flag check below depends
    // on; the low byte is the version, 20.
    put_u16le(central + central_header_field::version_made_by, 0x0314);
    put_u16le(central + central_header_field::version_needed, 20);
    put_u16le(central + central_header_field::flags, 0x0808);
    put_u16le(central + central_header_field::method, 8);
    put_u32le(central + central_header_field::dos_time, 0x5A215C3D);
    put_u32le(central + central_header_field::crc, 0xCAFEF00D);
    put_u32le(central + central_header_field::compressed_size, 1111);
    put_u32le(central + central_header_field::uncompressed_size, 2222);
    put_u16le(central + central_header_field::name_length, 3);
    put_u16le(central + central_header_field::extra_length, 4);
    put_u16le(central + central_header_field::comment_length, 5);
    put_u16le(central + central_header_field::disk_start, 6);
    put_u16le(central + central_header_field::internal_attributes, 7);
    put_u32le(central + central_header_field::external_attributes, 0x81A40000);
    put_u32le(central + central_header_field::local_offset, 3333);
    ArchiveEntry entry;
    // The parser fills the entry's fixed fields but hands the three lengths back separately, as
    // they only say how many bytes follow the fixed part.
    const CentralLengths lengths = parse_central_header(central, &entry);
    EXPECT_EQ(entry.version_made_by, 0x0314);
    EXPECT_EQ(entry.version_needed, 20);
    EXPECT_EQ(entry.flags, 0x0808);
    EXPECT_EQ(entry.method, 8);
    EXPECT_EQ(entry.dos_time, 0x5A215C3Du);
    EXPECT_EQ(entry.crc, 0xCAFEF00Du);
    EXPECT_EQ(entry.compressed_size, 1111u);
    EXPECT_EQ(entry.uncompressed_size, 2222u);
    EXPECT_EQ(lengths.name, 3u);
    EXPECT_EQ(lengths.extra, 4u);
    EXPECT_EQ(lengths.comment, 5u);
    EXPECT_EQ(entry.disk_start, 6u);
    EXPECT_EQ(entry.internal_attributes, 7);
    EXPECT_EQ(entry.external_attributes, 0x81A40000u);
    EXPECT_EQ(entry.local_offset, 3333u);
    EXPECT_FALSE(entry.dos_flag);  // made on Unix

    // The needed version, flags and extra length differ from the central header's above, so a
    // value taken from the wrong record would show.
    std::uint8_t local[local_header_bytes] = {};
    put_u32le(local, local_header_signature);
    put_u16le(local + local_header_field::version_needed, 45);
    put_u16le(local + local_header_field::flags, 0x0008);
    put_u16le(local + local_header_field::method, 8);
    put_u32le(local + local_header_field::dos_time, 0x5A215C3D);
    put_u32le(local + local_header_field::crc, 0xCAFEF00D);
    put_u32le(local + local_header_field::compressed_size, 1111);
    put_u32le(local + local_header_field::uncompressed_size, 2222);
    put_u16le(local + local_header_field::name_length, 3);
    put_u16le(local + local_header_field::extra_length, 20);
    const LocalHeader header = parse_local_header(local);
    EXPECT_EQ(header.signature, local_header_signature);
    EXPECT_EQ(header.version_needed, 45);
    EXPECT_EQ(header.flags, 0x0008);
    EXPECT_EQ(header.method, 8);
    EXPECT_EQ(header.dos_time, 0x5A215C3Du);
    EXPECT_EQ(header.crc, 0xCAFEF00Du);
    EXPECT_EQ(header.compressed_size, 1111u);
    EXPECT_EQ(header.uncompressed_size, 2222u);
    EXPECT_EQ(header.name_length, 3u);
    EXPECT_EQ(header.extra_length, 20u);

    // One buffer, sized for the wider form, serves both parses: the length passed to the parser
    // decides whether the sizes are read as four or eight bytes.
    std::uint8_t descriptor[zip64_data_descriptor_bytes] = {};
    put_u32le(descriptor, data_descriptor_signature);
    put_u32le(descriptor + descriptor_field::crc, 0xCAFEF00D);
    put_u32le(descriptor + descriptor_field::compressed_size, 1111);
    put_u32le(descriptor + descriptor_field::uncompressed_size, 2222);
    const DataDescriptor narrow = parse_data_descriptor(descriptor, data_descriptor_bytes);
    EXPECT_EQ(narrow.signature, data_descriptor_signature);
    EXPECT_EQ(narrow.crc, 0xCAFEF00Du);
    EXPECT_EQ(narrow.compressed_size, 1111u);
    EXPECT_EQ(narrow.uncompressed_size, 2222u);
    // The eight-byte compressed size now covers the place of the narrow uncompressed size, so the
    // wide one has its own offset. Both values need more than 32 bits: a four-byte read of
    // 0x100000001 would give 1.
    put_u64le(descriptor + descriptor_field::compressed_size, 0x100000001ull);
    put_u64le(descriptor + descriptor_field::wide_uncompressed_size, 0x200000002ull);
    const DataDescriptor wide = parse_data_descriptor(descriptor, zip64_data_descriptor_bytes);
    EXPECT_EQ(wide.compressed_size, 0x100000001ull);
    EXPECT_EQ(wide.uncompressed_size, 0x200000002ull);
}

// A central extra of a field tagged 0x5455 (kept), then the ZIP64 field.
ByteField extra_with_zip64(const std::vector<std::uint64_t>& values) {
    // Tag, length 1 and one data byte: five bytes in all, a count the duplicate-field case below
    // relies on.
    std::vector<std::uint8_t> bytes = {0x55, 0x54, 1, 0, 0x03};
    const auto append = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    append(zip64_extra_tag, 2);
    // The length counts only the values, so an empty list gives a bare four-byte field header.
    append(8 * values.size(), 2);
    for (std::uint64_t value : values) append(value, 8);
    return ByteField(bytes);
}

// The ZIP64 field carries values only for escaped fields, in the order uncompressed size,
// compressed size, offset. With the compressed size not escaped, the second value must go to the
// offset. A null result means success; otherwise it is the start of a message.
TEST(HeaderParse, CentralZip64ValuesReplaceTheEscapesAndTheFieldIsDropped) {
    ArchiveEntry entry;
    entry.uncompressed_size = escape32;
    entry.compressed_size = 5;  // a real value: the field does not carry it
    entry.local_offset = escape32;
    entry.central_extra = extra_with_zip64({0x123456789ull, 0x987654321ull});
    EXPECT_EQ(take_central_zip64(&entry), nullptr);
    EXPECT_EQ(entry.uncompressed_size, 0x123456789ull);
    EXPECT_EQ(entry.compressed_size, 5u);
    EXPECT_EQ(entry.local_offset, 0x987654321ull);
    // The entry remembers that a ZIP64 field was read and which values it held, even though the
    // field itself leaves the extra data.
    EXPECT_EQ(entry.central_zip64, zip64_as_read | zip64_holds_uncompressed | zip64_holds_offset);
    EXPECT_EQ(entry.central_extra, ByteField({0x55, 0x54, 1, 0, 0x03}));

    // Two escaped sizes need 16 bytes of values, but the field holds only 8.
    ArchiveEntry short_field;
    short_field.uncompressed_size = escape32;
    short_field.compressed_size = escape32;
    short_field.central_extra = extra_with_zip64({1});
    EXPECT_STREQ(take_central_zip64(&short_field), "ZIP64 extra field too short for ");

    // Nothing is set to the escape here, so the repeated field alone causes the error, even with
    // no values in it.
    ArchiveEntry two_fields;
    two_fields.central_extra = extra_with_zip64({});
    const ByteField one = two_fields.central_extra;
    std::vector<std::uint8_t> doubled(one.begin(), one.end());
    // Skipping the five bytes of the kept field repeats just the ZIP64 header, so 9 bytes become
    // 13.
    doubled.insert(doubled.end(), one.begin() + 5, one.end());
    two_fields.central_extra = ByteField(doubled);
    EXPECT_STREQ(take_central_zip64(&two_fields), "more than one ZIP64 extra field for ");
}

}  // namespace
}  // namespace tavro::archive
