// Reading the parallel deflater's input ahead, in chunks.
#include "compress/input_stream.h"

#include <algorithm>
#include <cstring>

namespace tavro::compress {

// The chunk kept last goes out first. It still holds old bytes, and a new chunk is not cleared
// either, so write before reading.
std::unique_ptr<std::uint8_t[]> ChunkStore::take() {
    if (count_ == 0) return std::make_unique_for_overwrite<std::uint8_t[]>(chunk_bytes);
    return std::move(kept_[--count_]);
}

void ChunkStore::keep(std::unique_ptr<std::uint8_t[]> chunk) noexcept {
    // When the store is full, the chunk is freed as the parameter goes out of scope.
    if (count_ < capacity) kept_[count_++] = std::move(chunk);
}

InputStream::~InputStream() {
    give_back_chunks();
}

void InputStream::give_back_chunks() noexcept {
    for (auto& chunk : chunks_) store_.keep(std::move(chunk));
    chunks_.clear();
}

// Each read asks for the room left, not just the bytes up to position, so end_ may pass it:
// fill_to(1) on a fresh stream can read 131072 bytes.
void InputStream::fill_to(std::uint64_t position) {
    while (end_ < position && !ended_) {
        // With nothing held, the next chunk starts at the next unread byte, wherever read_front
        // left end_.
        if (chunks_.empty()) chunks_origin_ = end_;
        const std::uint64_t held_end = chunks_origin_ + chunks_.size() * chunk_bytes;
        if (end_ == held_end) chunks_.push_back(store_.take());
        const std::size_t offset = place_of(end_).offset;
        // In pieces, so that the first segments go to the workers while the rest of
        // the chunk is still to be read.
        const auto room = static_cast<unsigned>(std::min(chunk_bytes - offset, read_piece_bytes));
        const long n = source_.read(source_.context, chunks_.back().get() + offset, room);
        if (n <= 0) {
            ended_ = true;
            read_failed_ = n < 0;
        } else {
            end_ += static_cast<std::uint64_t>(n);
        }
    }
}

// Splits at chunk borders: with chunks_origin_ at 0, copying 1048570 to 1048580 takes 6 bytes,
// then 4.
void InputStream::copy(std::uint64_t from, std::uint64_t to, std::uint8_t* dest) const {
    while (from < to) {
        const Place place = place_of(from);
        const std::size_t n = bytes_in_chunk(from, to, place.offset);
        std::memcpy(dest, chunks_[place.chunk].get() + place.offset, n);
        dest += n;
        from += n;
    }
}

std::uint64_t InputStream::run_start(std::uint64_t position, std::uint64_t floor) const {
    const auto byte_at = [&](std::uint64_t at) {
        const Place place = place_of(at);
        return chunks_[place.chunk][place.offset];
    };
    const std::uint8_t value = byte_at(position);
    std::uint64_t at = position;
    const std::uint64_t lowest = std::max(floor, chunks_origin_);
    while (at > lowest) {
        // Eight bytes at a time where a whole word lies inside one chunk.
        const Place place = place_of(at);
        if (place.offset >= 8 && at - 8 >= lowest) {
            std::uint64_t word;
            std::memcpy(&word, chunks_[place.chunk].get() + place.offset - 8, 8);
            // The product repeats value in all eight bytes, 0x41 giving 0x4141414141414141. On a
            // mismatch the byte steps below find the exact start.
            if (word == 0x0101010101010101ull * value) {
                at -= 8;
                continue;
            }
        }
        if (byte_at(at - 1) != value) return at;
        --at;
    }
    // Every byte down to lowest matched. Only position 0 is surely a start; elsewhere the byte
    // before was not compared, so a run beginning exactly at lowest also gives UINT64_MAX.
    return at == 0 ? 0 : UINT64_MAX;
}

// Only whole chunks go: with two chunks held from 0, position 1500000 lets go of the first and
// moves chunks_origin_ to 1048576.
void InputStream::release_below(std::uint64_t position) {
    // The chunk being filled stays.
    while (chunks_.size() > 1 && chunks_origin_ + chunk_bytes <= position) {
        store_.keep(std::move(chunks_.front()));
        chunks_.pop_front();
        chunks_origin_ += chunk_bytes;
    }
}

// May return fewer bytes than size, as read-ahead bytes and a fresh read are never joined in one
// call.
std::size_t InputStream::read_front(std::uint8_t* buffer, std::size_t size) {
    if (front_ < end_) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - front_));
        copy(front_, front_ + n, buffer);
        front_ += n;
        release_below(front_);
        return n;
    }
    if (ended_) return 0;
    const long n = source_.read(source_.context, buffer, static_cast<unsigned>(size));
    if (n <= 0) {
        ended_ = true;
        read_failed_ = n < 0;
        return 0;
    }
    // front_ equalled end_ before this read, and the new bytes lie in the caller's buffer alone.
    // Both move on together, and the chunks, now wholly behind front_, go back.
    front_ += static_cast<std::uint64_t>(n);
    end_ = front_;
    give_back_chunks();
    return static_cast<std::size_t>(n);
}

}  // namespace tavro::compress
