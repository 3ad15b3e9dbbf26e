// The central headers of the written new entries, block by block.
#include "archive/central_records.h"

#include <algorithm>

namespace tavro {
namespace {

// Large enough that the blocks' own cost is nothing beside the records, small
// enough that the last block's unused part is nothing beside a run's memory.
constexpr std::size_t block_bytes = 64 << 10;

}  // namespace

std::uint8_t* CentralRecords::append(std::size_t length) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < length) {
        // A record longer than a block (a name or comment near 64 KiB) gets one of
        // its own size.
        const std::size_t size = std::max(block_bytes, length);
        blocks_.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(size), size, 0});
    }
    Block& block = blocks_.back();
    std::uint8_t* const record = block.bytes.get() + block.used;
    block.used += length;
    ++count_;
    bytes_ += length;
    return record;
}

void CentralRecords::clear() noexcept {
    blocks_.clear();
    count_ = 0;
    bytes_ = 0;
}

bool CentralRecords::write_to(std::FILE* out) const {
    for (const Block& block : blocks_) {
        if (block.used != 0 && std::fwrite(block.bytes.get(), 1, block.used, out) != block.used) {
            return false;
        }
    }
    return true;
}

}  // namespace tavro
