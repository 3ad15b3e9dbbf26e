// The central headers of the written new entries, block by block. A record is the
// name's text pointer, then the header's fixed part and the fields behind the name.
#include "archive/central_records.h"

#include <algorithm>
#include <cstring>

#include "archive/records.h"

namespace tavro {
namespace {

// Small enough to fit the gaps that the packing pass leaves as it releases the
// pending files (larger blocks made a run over many names take more memory),
// large enough that the blocks' own cost is nothing beside the records.
constexpr std::size_t block_bytes = 4 << 10;

using NamePointer = const char*;

// The fixed part's length fields: the name's, then the extra field's and comment's.
std::size_t name_length_of(const std::uint8_t* fixed) {
    return get_u16le(fixed + central_header_field::name_length);
}
std::size_t fields_length_of(const std::uint8_t* fixed) {
    return std::size_t{get_u16le(fixed + central_header_field::extra_length)} +
           get_u16le(fixed + central_header_field::comment_length);
}

}  // namespace

std::uint8_t* CentralRecords::append(const NameText& name, std::size_t fixed_and_fields_length) {
    const std::size_t length = sizeof(NamePointer) + fixed_and_fields_length;
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < length) {
        // A record longer than a block (an extra field or comment near 64 KiB) gets
        // one of its own size.
        const std::size_t size = std::max(block_bytes, length);
        blocks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(size), size, 0});
    }
    Block& block = blocks_.back();
    std::uint8_t* const record = block.bytes.get() + block.used;
    const NamePointer text = name.data();
    std::memcpy(record, &text, sizeof text);
    block.used += length;
    ++count_;
    bytes_ += fixed_and_fields_length + name.size();
    return record + sizeof text;
}

void CentralRecords::clear() noexcept {
    blocks_.clear();
    count_ = 0;
    bytes_ = 0;
}

bool CentralRecords::write_to(std::FILE* out) const {
    auto write = [out](const void* bytes, std::size_t length) {
        return length == 0 || std::fwrite(bytes, 1, length, out) == length;
    };
    for (const Block& block : blocks_) {
        for (std::size_t at = 0; at < block.used;) {
            const std::uint8_t* const record = block.bytes.get() + at;
            NamePointer name;
            std::memcpy(&name, record, sizeof name);
            const std::uint8_t* const fixed = record + sizeof name;
            const std::size_t fields = fields_length_of(fixed);
            if (!write(fixed, central_header_bytes) || !write(name, name_length_of(fixed)) ||
                !write(fixed + central_header_bytes, fields)) {
                return false;
            }
            at += sizeof name + central_header_bytes + fields;
        }
    }
    return true;
}

}  // namespace tavro
