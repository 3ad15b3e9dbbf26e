// The exactly sized byte blocks of entry fields.
#include "base/byte_field.h"

#include <cstring>
#include <limits>
#include <new>

namespace tavro {

// Each operation that needs a new block gets it here and hands it to take() only once it is
// filled. The old block is still alive while it is copied, so `from` may point into the field
// itself, and a throw leaves the field as it was.
std::uint8_t* ByteField::make_block(std::size_t size, const std::uint8_t* from, std::size_t kept,
                                    std::uint8_t fill) {
    if (size == 0) return nullptr;
    // The length prefix has 32 bits; a larger size would be cut off in the cast below.
    if (size > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    auto* block = new std::uint8_t[header_bytes + size];
    const auto length = static_cast<std::uint32_t>(size);
    std::memcpy(block, &length, sizeof length);
    if (kept != 0) std::memcpy(block + header_bytes, from, kept);
    if (size > kept) std::memset(block + header_bytes + kept, fill, size - kept);
    return block;
}

ByteField::ByteField(const std::uint8_t* bytes, std::size_t size)
    : block_(make_block(size, bytes, size, 0)) {}

ByteField& ByteField::operator=(const ByteField& other) {
    if (this != &other) take(make_block(other.size(), other.data(), other.size(), 0));
    return *this;
}

ByteField& ByteField::operator=(ByteField&& other) noexcept {
    // Moving a field onto itself would free its block and leave it empty.
    if (this != &other) {
        take(other.block_);
        other.block_ = nullptr;
    }
    return *this;
}

std::size_t ByteField::size() const noexcept {
    if (block_ == nullptr) return 0;
    std::uint32_t length;
    std::memcpy(&length, block_, sizeof length);
    return length;
}

void ByteField::release() noexcept {
    delete[] block_;
    block_ = nullptr;
}

void ByteField::resize(std::size_t size) {
    const std::size_t kept = size < this->size() ? size : this->size();
    take(make_block(size, data(), kept, 0));
}

void ByteField::insert(const_iterator at, std::size_t count, std::uint8_t value) {
    if (count == 0) return;
    const std::size_t before = static_cast<std::size_t>(at - begin());
    const std::size_t after = size() - before;
    std::uint8_t* block = make_block(size() + count, data(), before, value);
    // Must come before take(), which frees the source. Inserting 2 bytes at 1 into 5 gives a block
    // of 7 with 1 kept and 6 filled; the 4 tail bytes then overwrite offsets 3 to 6.
    if (after != 0) std::memcpy(block + header_bytes + before + count, data() + before, after);
    take(block);
}

void ByteField::erase(const_iterator first, const_iterator last) {
    if (first == last) return;
    const std::size_t from = static_cast<std::size_t>(first - begin());
    const std::size_t to = static_cast<std::size_t>(last - begin());
    const std::size_t size = this->size() - (to - from);
    // empty() tests only the pointer, so a field without bytes must hold no block.
    if (size == 0) {
        release();
        return;
    }
    // In place: the block keeps the few bytes it held beyond the new end.
    std::memmove(data() + from, data() + to, this->size() - to);
    // Stored last, because the move above counts the tail from the old size().
    const auto length = static_cast<std::uint32_t>(size);
    std::memcpy(block_, &length, sizeof length);
}

bool ByteField::equal_bytes(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                            std::size_t b_size) noexcept {
    // Empty fields have null data, which memcmp must not receive even for zero bytes.
    return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

}  // namespace tavro
