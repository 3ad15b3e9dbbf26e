#pragma once
// The parallel deflater's input: read ahead through the input callback into chunks,
// held from the oldest position still needed. A read error ends the input like its
// end, as in the one-thread deflater, and is remembered.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "compress/stream_io.h"

namespace tavro::compress {

// Chunks of input memory kept from one input for the next: memory new to the
// process is faulted in page by page, and giving it back interrupts every CPU the
// process runs on.
class ChunkStore {
public:
    static constexpr std::size_t chunk_bytes = 1 << 20;
    // A kept chunk, or a new one (std::bad_alloc when there is none).
    std::unique_ptr<std::uint8_t[]> take();
    // Keeps the chunk, or frees it when the store is full.
    void keep(std::unique_ptr<std::uint8_t[]> chunk) noexcept;

private:
    // Taken before any new chunk is made, kept chunks never make more than were held
    // at once.
    static constexpr std::size_t capacity = 8;
    std::array<std::unique_ptr<std::uint8_t[]>, capacity> kept_;
    std::size_t count_ = 0;
};

class InputStream {
public:
    InputStream(InputSource source, ChunkStore& store) : source_(source), store_(store) {}
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Reads until `position` bytes have arrived or the input has ended.
    void fill_to(std::uint64_t position);
    [[nodiscard]] bool ended() const { return ended_; }
    [[nodiscard]] bool read_failed() const { return read_failed_; }
    // The bytes read so far; once ended, the input's length.
    [[nodiscard]] std::uint64_t end() const { return end_; }
    // Copies the input from `from` up to `to`, all read and still held.
    void copy(std::uint64_t from, std::uint64_t to, std::uint8_t* dest) const;
    // Calls piece(bytes, length) for the held memory of the input from `from` up to
    // `to`, in order; the memory stays put until release_below lets go of it.
    template <typename Piece>
    void pieces(std::uint64_t from, std::uint64_t to, Piece piece) const {
        while (from < to) {
            const Place place = place_of(from);
            const std::size_t n = bytes_in_chunk(from, to, place.offset);
            piece(chunks_[place.chunk].get() + place.offset, n);
            from += n;
        }
    }
    // Where the run of one byte value that holds `position` starts, looking back no
    // further than `floor` or the oldest byte held; UINT64_MAX when it starts before.
    [[nodiscard]] std::uint64_t run_start(std::uint64_t position, std::uint64_t floor) const;
    // Lets go of the input before `position`.
    void release_below(std::uint64_t position);
    // Reads the input from the start, through what was read ahead: the one-thread path.
    std::size_t read_front(std::uint8_t* buffer, std::size_t size);

private:
    static constexpr std::size_t chunk_bytes = ChunkStore::chunk_bytes;
    static constexpr std::size_t read_piece_bytes = 128 << 10;

    // Where the held input at `position` lies: its chunk's index in chunks_ and the
    // offset in it. The index fits a size_t, as every chunk before it is in memory.
    struct Place {
        std::size_t chunk;
        std::size_t offset;
    };
    [[nodiscard]] Place place_of(std::uint64_t position) const {
        const std::uint64_t relative = position - chunks_origin_;
        return {static_cast<std::size_t>(relative / chunk_bytes),
                static_cast<std::size_t>(relative % chunk_bytes)};
    }
    // How many of the bytes from `from` up to `to` lie in from's chunk, at `offset`.
    [[nodiscard]] static std::size_t bytes_in_chunk(std::uint64_t from, std::uint64_t to,
                                                    std::size_t offset) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(to - from, chunk_bytes - offset));
    }

    // Hands every chunk held to the store.
    void give_back_chunks() noexcept;

    InputSource source_;
    ChunkStore& store_;
    std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::uint64_t chunks_origin_ = 0;  // input position of chunks_.front()[0]
    std::uint64_t end_ = 0;
    std::uint64_t front_ = 0;  // read_front's position
    bool ended_ = false;
    bool read_failed_ = false;
};

}  // namespace tavro::compress
