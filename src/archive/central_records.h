#pragma once
// CentralRecords: the central headers of the new entries a run has written, held as
// the bytes the central directory will carry. Once its data is in the new archive,
// a new entry needs nothing but its central header, so a run over many files keeps
// each one as the record's own bytes (46 plus its name) instead of the whole entry.
// The records go into blocks that never move: adding one never copies the others,
// and the store never holds twice its bytes while it grows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace tavro {

class CentralRecords {
public:
    // Room for one more record of `length` bytes, which the caller fills before it
    // asks for more. Throws std::bad_alloc.
    std::uint8_t* append(std::size_t length);

    std::size_t count() const noexcept { return count_; }
    std::uint64_t byte_count() const noexcept { return bytes_; }
    void clear() noexcept;

    // Writes every record in the order they were added; false on a short write.
    [[nodiscard]] bool write_to(std::FILE* out) const;

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    std::vector<Block> blocks_;
    std::size_t count_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace tavro
