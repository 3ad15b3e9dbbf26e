#pragma once
// A read cursor over the bytes of one record: each call takes the next
// little-endian field and moves past it, so a parser reads a record's fields in the
// order the record holds them, with no offsets of its own. The fields' places are
// those records.h names; a parser that starts at one of them says so with at().
//
// A read past the span's end takes no byte: it gives 0 and marks the cursor
// overrun, so a parser of a fixed-size record never reads outside its bytes.
#include <cstddef>
#include <cstdint>

#include "archive/records.h"

namespace tavro::archive {

class ByteCursor {
public:
    ByteCursor(const std::uint8_t* bytes, std::size_t size, std::size_t from = 0)
        : bytes_(bytes), size_(size), at_(from <= size ? from : size) {}

    std::uint16_t u16() { return has(2) ? get_u16le(take(2)) : 0; }
    std::uint32_t u32() { return has(4) ? get_u32le(take(4)) : 0; }
    std::uint64_t u64() { return has(8) ? get_u64le(take(8)) : 0; }
    void skip(std::size_t count) {
        if (has(count)) take(count);
    }

    std::size_t at() const { return at_; }
    bool overrun() const { return overrun_; }

private:
    bool has(std::size_t count) {
        if (count <= size_ - at_) return true;
        overrun_ = true;
        return false;
    }
    const std::uint8_t* take(std::size_t count) {
        const std::uint8_t* field = bytes_ + at_;
        at_ += count;
        return field;
    }

    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t at_;
    bool overrun_ = false;
};

}  // namespace tavro::archive
