#pragma once
// CentralRecords: the central headers of the new entries a run has written. Once its
// data is in the new archive, a new entry needs nothing but its central header, so a
// run over many files keeps each one as the header's fixed part and the fields behind
// its name, with the name itself left where the run keeps it already (names live as
// long as the process). The records go into blocks that never move: adding one
// never copies the others, and the store never holds twice its bytes while it grows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/name_text.h"

namespace tavro {

class CentralRecords {
public:
    // Room for the central header of an entry stored under name: its fixed part,
    // whose length fields say how long the name and the fields behind it are, then
    // those fields, which the caller writes at once. Throws std::bad_alloc.
    std::uint8_t* append(const NameText& name, std::size_t fixed_and_fields_length);

    std::size_t count() const noexcept { return count_; }
    // The bytes the headers take in the archive, names included.
    std::uint64_t byte_count() const noexcept { return bytes_; }
    void clear() noexcept;

    // Writes every header in the order they were added; false on a short write.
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
