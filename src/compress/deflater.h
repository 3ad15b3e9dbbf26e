#pragma once
// The deflater: turns one input into one raw deflate stream (RFC 1951) at a level
// 1..9, through the match engine, the block stage and the bit writer. A Deflater owns
// all of their state in one work area of fixed size, obtained when it first deflates
// and kept for the inputs after; nothing is shared between objects, so deflaters used
// at the same time, in one thread or in several, each give the bytes one alone gives.
//
// Contract of deflate():
//  - The input is read through `input` until it ends; the stream goes to `output`.
//    The callbacks report failures by their results and must not throw.
//    The same input gives the same bytes, however the input callback splits it and
//    whatever the object deflated before.
//  - With store_allowed, an input whose only block would not shrink goes out as its
//    raw bytes, without deflate framing (result.stored): the caller must be able to
//    mark the data as stored after the fact, which a repositionable output allows.
//  - Errors are returned, never thrown, and never end the process:
//      ReadFailure   the input ended in a read error; the stream is complete and
//                    holds the bytes read before it.
//      WriteFailure  the output refused a write; nothing more was written or read
//                    after the end of the block that failed.
//      OutOfMemory   the work area could not be obtained; nothing was read or written.
//      BadLevel      the level is outside 1..9; nothing was read or written.
//      BlockVanished the store fallback found its input gone from the window (an
//                    internal fault; the stream is incomplete).
//  - compressed_bytes is the length of what reached the output.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "compress/stream_io.h"

namespace tavro::compress {

enum class DeflateError : std::uint8_t {
    None,
    ReadFailure,
    WriteFailure,
    OutOfMemory,
    BadLevel,
    BlockVanished,
};

struct DeflateOptions {
    int level = 6;
    bool store_allowed = false;
    // The parallel deflater also sums the input's CRC-32, on its threads
    // (DeflateResult::crc); the one-thread Deflater leaves that to its caller.
    bool sum_crc = false;
};

struct DeflateResult {
    DeflateError error = DeflateError::None;
    std::uint64_t compressed_bytes = 0;
    bool stored = false;    // the output is the raw input (store fallback)
    bool text = false;      // the first block looked like text
    std::uint32_t crc = 0;  // the input's CRC-32, where sum_crc asked for it
    // General purpose flag bits of a ZIP entry that tell the level (none at 6).
    std::uint16_t flag_bits = 0;
};

struct DeflateState;

// Where the deflaters' work areas (half a MiB each) come from: zero-filled
// memory, of which an input touches only part. calloc by default. A program
// whose allocator keeps room at the top of its heaps hands the codec fresh pages
// from the system instead: a work area carved from that room is cleared, and so
// made resident, whole. Set before any deflater is made; it stays for the process.
struct WorkAreaSource {
    void* (*take)(std::size_t bytes) noexcept;  // zero-filled, or null
    void (*give_back)(void* area, std::size_t bytes) noexcept;
};
// Returns the source it replaces.
WorkAreaSource use_work_area_source(WorkAreaSource source) noexcept;

class Deflater {
public:
    Deflater() noexcept;
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    [[nodiscard]] DeflateResult deflate(InputSource input, OutputSink output,
                                        const DeflateOptions& options) noexcept;

private:
    struct FreeState {
        void operator()(DeflateState* state) const noexcept;
    };
    std::unique_ptr<DeflateState, FreeState> state_;
};

}  // namespace tavro::compress
