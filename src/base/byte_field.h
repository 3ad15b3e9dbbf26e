#pragma once
// ByteField: an owned run of bytes sized exactly to its content, for the extra
// fields and comments of entries. A run holds one entry per file until the end and
// most of these fields are empty, so a field is one pointer: none when it is
// empty, else a block with the length in front of the bytes. It offers the few
// operations of std::vector<std::uint8_t> that the records need, compares equal to
// a vector with the same bytes and turns into one.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tavro {

class ByteField {
public:
    using value_type = std::uint8_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    ByteField() noexcept = default;
    // Copies. Throw std::bad_alloc.
    ByteField(const std::uint8_t* bytes, std::size_t size);
    ByteField(const std::vector<std::uint8_t>& bytes) : ByteField(bytes.data(), bytes.size()) {}
    ByteField(std::initializer_list<std::uint8_t> bytes) : ByteField(bytes.begin(), bytes.size()) {}
    ByteField(const ByteField& other) : ByteField(other.data(), other.size()) {}
    ByteField(ByteField&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    ByteField& operator=(const ByteField& other);
    ByteField& operator=(ByteField&& other) noexcept;
    ~ByteField() { release(); }

    std::size_t size() const noexcept;
    bool empty() const noexcept { return block_ == nullptr; }
    std::uint8_t* data() noexcept { return block_ == nullptr ? nullptr : block_ + header_bytes; }
    const std::uint8_t* data() const noexcept {
        return block_ == nullptr ? nullptr : block_ + header_bytes;
    }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    std::uint8_t& operator[](std::size_t i) noexcept { return data()[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data()[i]; }

    void clear() noexcept { release(); }
    // The first `size` bytes stay; bytes added are 0. Throws std::bad_alloc.
    void resize(std::size_t size);
    // Puts `count` bytes of `value` before `at`. Throws std::bad_alloc.
    void insert(const_iterator at, std::size_t count, std::uint8_t value);
    // Removes [first, last).
    void erase(const_iterator first, const_iterator last);

    operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

    friend bool operator==(const ByteField& a, const ByteField& b) noexcept {
        return equal_bytes(a.data(), a.size(), b.data(), b.size());
    }
    friend bool operator==(const ByteField& a, const std::vector<std::uint8_t>& b) noexcept {
        return equal_bytes(a.data(), a.size(), b.data(), b.size());
    }

private:
    static constexpr std::size_t header_bytes = sizeof(std::uint32_t);
    static bool equal_bytes(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                            std::size_t b_size) noexcept;
    // A block holding `size` bytes (none for 0) whose first `kept` bytes are those
    // of `from`, the rest `fill`. Throws std::bad_alloc.
    static std::uint8_t* make_block(std::size_t size, const std::uint8_t* from, std::size_t kept,
                                    std::uint8_t fill);
    void release() noexcept;
    void take(std::uint8_t* block) noexcept {
        release();
        block_ = block;
    }

    std::uint8_t* block_ = nullptr;
};

}  // namespace tavro
