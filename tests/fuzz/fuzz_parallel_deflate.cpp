// Deflates an input on several threads with small segments and checks that the
// stream is byte for byte the one-thread Deflater's.
//
// The fuzzer's bytes are a recipe, not the input itself: the parallel path needs two
// segments of input, far more than a fuzzer mutates well, so the bytes are read as
// commands that grow an input of that size and more, made of the cases that are
// hard to join: random bytes, runs, repeats at chosen distances (periodic data at
// any period) and copies from far back. Byte 0 chooses the overrun (the distance a
// parse runs past its segment to meet the next), byte 1 the segment size and the
// input's length, byte 2 the threads and the store fallback.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "compress/deflater.h"
#include "compress/parallel_deflater.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace tavro::compress;

Bytes grow_input(const std::uint8_t* recipe, std::size_t size, std::size_t length) {
    Bytes out;
    out.reserve(length);
    std::mt19937 rng(size == 0 ? 1 : recipe[0]);
    std::size_t at = 0;
    while (out.size() < length) {
        std::uint8_t command[3] = {0, 0, 0};
        for (std::uint8_t& c : command) c = size == 0 ? 0 : recipe[at++ % size];
        const std::size_t count = (std::size_t{command[1]} + 1) * (command[0] >> 2 & 7 ? 37 : 1031);
        switch (command[0] & 3) {
            case 0:  // random bytes
                for (std::size_t i = 0; i < count; ++i)
                    out.push_back(static_cast<std::uint8_t>(rng()));
                break;
            case 1:  // a run of one byte
                out.insert(out.end(), count, command[2]);
                break;
            default: {  // a repeat at a distance, near or far back
                const std::size_t distance = (command[0] & 3) == 2
                                                 ? std::size_t{command[2]} + 1
                                                 : std::size_t{command[2]} * 128 + 32250;
                if (out.size() < distance) {
                    out.push_back(command[2]);
                    break;
                }
                for (std::size_t i = 0; i < count; ++i) out.push_back(out[out.size() - distance]);
                break;
            }
        }
    }
    out.resize(length);
    return out;
}

struct Memory {
    const Bytes* bytes;
    std::size_t done = 0;
    static long read(void* context, std::uint8_t* buffer, unsigned size) {
        auto& m = *static_cast<Memory*>(context);
        // Short reads, as from a pipe: the output must not depend on them.
        std::size_t n = std::min<std::size_t>(size, m.bytes->size() - m.done);
        if (n > 7777) n = 7777;
        std::copy_n(m.bytes->data() + m.done, n, buffer);
        m.done += n;
        return static_cast<long>(n);
    }
};

bool append(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& out = *static_cast<Bytes*>(context);
    out.insert(out.end(), bytes, bytes + length);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    ParallelShape shape;
    shape.sync_bytes = 1u + data[0] * 16u;
    shape.segment_bytes = (data[1] & 1) ? 65536 : 32768;
    const std::size_t length = 140000 + std::size_t{data[1]} * 1500;
    const unsigned threads = 1 + data[2] % 4;
    DeflateOptions options;
    options.store_allowed = (data[2] & 0x80) != 0;
    const Bytes input = grow_input(data + 3, size - 3, length);

    Bytes want;
    Bytes got;
    Memory one_in{&input};
    Memory many_in{&input};
    Deflater one;
    ParallelDeflater many(threads, shape);
    const DeflateResult a = one.deflate({Memory::read, &one_in}, {append, &want}, options);
    const DeflateResult b = many.deflate({Memory::read, &many_in}, {append, &got}, options);
    if (a.error != b.error || a.compressed_bytes != b.compressed_bytes || a.stored != b.stored ||
        a.text != b.text || want != got) {
        std::fprintf(stderr, "fuzz_parallel_deflate: the streams differ\n");
        std::abort();
    }
    return 0;
}
