// The name arena: texts packed one after another into large chunks.
#include "base/name_text.h"

#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <vector>

namespace tavro {
namespace {

// Large enough that the chunks' own overhead vanishes among thousands of names,
// small enough that a run of a few files does not notice it. A text longer than a
// quarter chunk gets a chunk of its own, so that no chunk is left mostly empty.
constexpr std::size_t arena_chunk_bytes = 64 << 10;

// Lives as long as the process: a worker may still read a name while the run
// ends, so the chunks are never released.
struct NameArena {
    std::mutex mutex;
    std::vector<std::unique_ptr<char[]>> chunks;
    char* next = nullptr;
    std::size_t left = 0;
};

NameArena& name_arena() {
    static NameArena* const arena = new NameArena;
    return *arena;
}

// Length (zero) and NUL of the empty name.
alignas(std::uint32_t) constexpr char empty_block[sizeof(std::uint32_t) + 1] = {};

const char* store(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    const auto length = static_cast<std::uint32_t>(text.size());
    const std::size_t block = sizeof length + text.size() + 1;
    NameArena& arena = name_arena();
    std::lock_guard<std::mutex> lock(arena.mutex);
    // The bytes of a new chunk are not cleared: only what a text uses is touched.
    const auto new_chunk = [&](std::size_t bytes) {
        std::unique_ptr<char[]> chunk(new char[bytes]);
        arena.chunks.push_back(std::move(chunk));
        return arena.chunks.back().get();
    };
    char* at;
    if (block > arena_chunk_bytes / 4) {
        at = new_chunk(block);
    } else {
        if (block > arena.left) {
            arena.next = new_chunk(arena_chunk_bytes);
            arena.left = arena_chunk_bytes;
        }
        at = arena.next;
        arena.next += block;
        arena.left -= block;
    }
    std::memcpy(at, &length, sizeof length);
    if (!text.empty()) std::memcpy(at + sizeof length, text.data(), text.size());
    at[sizeof length + text.size()] = '\0';
    return at + sizeof length;
}

}  // namespace

NameText::NameText() noexcept : text_(empty_block + sizeof(std::uint32_t)) {}

NameText::NameText(std::string_view text)
    : text_(text.empty() ? empty_block + sizeof(std::uint32_t) : store(text)) {}

std::ostream& operator<<(std::ostream& out, const NameText& name) {
    return out << name.view();
}

}  // namespace tavro
