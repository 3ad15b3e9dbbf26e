#pragma once
// Helpers for the deflater's tests: run deflate_file on bytes (through a descriptor,
// into a repositionable file or a pipe), run a Deflater or the stages on memory,
// inflate with zlib, decode a stream's blocks and symbols, and generate inputs.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/packer.h"
#include "archive/records.h"
#include "compress/deflate_state.h"
#include "compress/deflater.h"
#include "driver/errors.h"

namespace deflate_test {

using Bytes = std::vector<std::uint8_t>;

// ---- feeding input and collecting output ----

// A descriptor that delivers bytes: a pipe fed by a thread in chunks of the given
// sizes (cycled), or, with no chunk sizes, an unlinked temporary file.
class InputSource {
public:
    explicit InputSource(const Bytes& bytes, std::vector<std::size_t> chunks = {}) {
        if (chunks.empty()) {
            std::FILE* f = std::tmpfile();
            descriptor_ = dup(fileno(f));
            std::fclose(f);
            write_all(descriptor_, bytes.data(), bytes.size());
            lseek(descriptor_, 0, SEEK_SET);
            return;
        }
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        descriptor_ = ends[0];
        writer_ = std::thread([bytes, chunks, w = ends[1]] {
            std::size_t done = 0;
            for (std::size_t i = 0; done < bytes.size(); ++i) {
                const std::size_t n = std::min(chunks[i % chunks.size()], bytes.size() - done);
                write_all(w, bytes.data() + done, n);
                done += n;
            }
            close(w);
        });
    }
    ~InputSource() {
        if (writer_.joinable()) writer_.join();
        close(descriptor_);
    }
    int descriptor() const { return descriptor_; }

    static void write_all(int fd, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = write(fd, p, n);
            if (k <= 0) throw std::runtime_error("write");
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }

private:
    int descriptor_ = -1;
    std::thread writer_;
};

enum class Output { Seekable, Pipe };

// A stream to deflate into and the bytes that reached it. The repositionable one is a
// temporary file holding one byte before the data, as a local header stands before an
// entry's data in the archive.
class OutputSink {
public:
    explicit OutputSink(Output kind) : kind_(kind) {
        if (kind == Output::Seekable) {
            stream_ = std::tmpfile();
            std::fputc('H', stream_);
            return;
        }
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        stream_ = fdopen(ends[1], "wb");
        reader_ = std::thread([this, r = ends[0]] {
            std::uint8_t chunk[65536];
            for (ssize_t n; (n = read(r, chunk, sizeof chunk)) > 0;) {
                bytes_.insert(bytes_.end(), chunk, chunk + n);
            }
            close(r);
        });
    }
    std::FILE* stream() const { return stream_; }
    // Closes the stream and returns what was written to it.
    Bytes finish() {
        if (kind_ == Output::Seekable) {
            std::fflush(stream_);
            const long end = std::ftell(stream_);
            bytes_.resize(static_cast<std::size_t>(end - 1));
            std::fseek(stream_, 1, SEEK_SET);
            if (!bytes_.empty() &&
                std::fread(bytes_.data(), 1, bytes_.size(), stream_) != bytes_.size()) {
                throw std::runtime_error("read back");
            }
            std::fclose(stream_);
        } else {
            std::fclose(stream_);
            reader_.join();
        }
        return bytes_;
    }

private:
    Output kind_;
    std::FILE* stream_ = nullptr;
    std::thread reader_;
    Bytes bytes_;
};

struct DeflateResult {
    Bytes stream;
    std::uint64_t returned = 0;  // what deflate_file returned
    std::uint16_t method = 8;
    std::uint16_t attributes = 0;  // internal attributes (text classification)
    std::uint32_t crc = 0;
    std::uint64_t input_count = 0;
};

// parallel: the run's deflater on several threads; none: the one-thread deflater.
inline DeflateResult deflate_bytes(const Bytes& input, Output output = Output::Pipe,
                                   std::vector<std::size_t> chunks = {},
                                   tavro::compress::ParallelDeflater* parallel = nullptr) {
    using namespace tavro::archive;
    InputSource source(input, std::move(chunks));
    OutputSink sink(output);
    InputState input_state;
    input_state.input_handle = source.descriptor();
    tavro::ArchiveEntry entry;
    entry.internal_attributes = 0xFFFF;
    DeflateResult result;
    tavro::RunEnding ending;
    if (deflate_file(entry, input_state, sink.stream(), result.method, result.returned, ending,
                     parallel) != tavro::Ok) {
        throw std::runtime_error("deflate_file failed");
    }
    result.stream = sink.finish();
    result.attributes = entry.internal_attributes;
    result.crc = input_state.running_crc;
    result.input_count = input_state.input_count;
    return result;
}

// ---- checking output ----

// zlib's raw inflate; throws when the stream is not exactly one complete deflate stream.
inline Bytes inflate_raw(const Bytes& stream) {
    Bytes out;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::uint8_t chunk[65536];
    int rc;
    do {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("inflate failed");
        }
        out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (rc != Z_STREAM_END);
    const bool trailing = z.avail_in != 0;
    inflateEnd(&z);
    if (trailing) throw std::runtime_error("bytes after the deflate stream");
    return out;
}

inline std::uint32_t zlib_crc(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// One decoded symbol: a literal (length 0, value the byte) or a match.
struct Symbol {
    std::uint32_t position;  // input position of its first byte
    std::uint16_t length;    // 0 for a literal
    std::uint16_t value;     // the literal byte, or the match distance
};

struct Block {
    int type;  // 0 stored, 1 fixed, 2 dynamic
    bool final;
    std::size_t start_bit;  // where its header starts in the stream
    std::uint32_t input_start;
    std::uint32_t input_end;
    int hlit = 0;                      // dynamic blocks: literal/length codes sent
    int hdist = 0;                     // distance codes sent
    std::vector<int> literal_lengths;  // code lengths of a dynamic block
    std::vector<int> distance_lengths;
    std::vector<int> length_code_counts;  // uses of each code-length code in its header
    std::vector<Symbol> symbols;
};

// Decodes a raw deflate stream into its blocks; our own small decoder, for looking at
// the symbols. Throws on malformed streams.
std::vector<Block> decode_blocks(const Bytes& stream);

// ---- inputs ----

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Words from a small vocabulary with punctuation and line breaks.
inline Bytes text_bytes(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {
        "archive", "entry", "the",    "of",    "window", "deflate", "block", "header",
        "and",     "a",     "length", "code",  "tree",   "match",   "input", "stream",
        "to",      "is",    "name",   "files", "data",   "offset",  "with",  "central"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % std::size(words)];
        const unsigned r = rng() % 16;
        s += r == 0 ? ".\n" : r == 1 ? ", " : " ";
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// Little-endian records with small counters and repeated tags: compresses like
// object code.
inline Bytes binary_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    std::uint32_t counter = 0;
    while (b.size() < n) {
        counter += 1 + rng() % 3;
        const std::uint32_t tag = 0x00401000 + (rng() % 8) * 16;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
        const unsigned extra = rng() % 4;
        for (unsigned i = 0; i < extra; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
    }
    b.resize(n);
    return b;
}

// Runs of one byte of random lengths.
inline Bytes run_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        // Two statements: the order of two draws in one call's arguments would be the
        // compiler's choice, and the inputs must not depend on the compiler.
        const auto value = static_cast<std::uint8_t>(rng() % 4);
        const std::size_t count = 1 + rng() % 600;
        b.insert(b.end(), count, value);
    }
    b.resize(n);
    return b;
}

// 1, 1, 2, 3, 5, ...: weights that skew a distribution as far as Huffman codes go.
inline std::vector<double> fibonacci_weights(int count) {
    std::vector<double> weights;
    double a = 1, b = 1;
    for (int i = 0; i < count; ++i) {
        weights.push_back(a);
        const double c = a + b;
        a = b;
        b = c;
    }
    return weights;
}

// Bytes drawn with Fibonacci-weighted probabilities: the Huffman code lengths of
// such a block can exceed 15 bits before the overflow fix-up.
inline Bytes skewed_bytes(std::size_t n, std::uint32_t seed) {
    const std::vector<double> weights = fibonacci_weights(26);
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& x : out) x = static_cast<std::uint8_t>(pick(rng) * 7 + 1);
    return out;
}

// Copies of earlier bytes whose distances fall into the distance codes with
// Fibonacci-weighted probabilities, each followed by a random byte: the description
// of such a block's trees needs code-length codes longer than 7 bits before the
// overflow fix-up.
inline Bytes far_skewed_bytes(std::size_t n, std::uint32_t seed) {
    static constexpr unsigned distance_base[21] = {
        1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025};
    const std::vector<double> weights = fibonacci_weights(21);
    std::discrete_distribution<int> pick(weights.rbegin(), weights.rend());
    std::mt19937 rng(seed);
    Bytes out = random_bytes(2000, seed);
    while (out.size() < n) {
        const unsigned distance = distance_base[pick(rng)];
        for (int i = 0; i < 12; ++i) out.push_back(out[out.size() - distance]);
        out.push_back(static_cast<std::uint8_t>(rng()));
    }
    out.resize(n);
    return out;
}

// Text, binary, random and runs alternating in pieces.
inline Bytes mixed_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const std::size_t piece = 100 + rng() % 5000;
        const std::uint32_t s = rng();
        Bytes part;
        switch (rng() % 4) {
            case 0:
                part = text_bytes(piece, s);
                break;
            case 1:
                part = binary_bytes(piece, s);
                break;
            case 2:
                part = random_bytes(piece, s);
                break;
            default:
                part = run_bytes(piece, s);
                break;
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(n);
    return out;
}

// ---- running the codec on memory ----

// The input from memory, handed over in chunks of the given sizes (cycled); with no
// sizes, as much as asked for.
struct MemoryInput {
    const Bytes* bytes;
    std::vector<std::size_t> chunks;
    std::size_t done = 0;
    std::size_t calls = 0;

    static long read(void* context, std::uint8_t* buffer, unsigned size) {
        auto& in = *static_cast<MemoryInput*>(context);
        std::size_t n = std::min<std::size_t>(size, in.bytes->size() - in.done);
        if (!in.chunks.empty()) n = std::min(n, in.chunks[in.calls % in.chunks.size()]);
        ++in.calls;
        std::copy_n(in.bytes->data() + in.done, n, buffer);
        in.done += n;
        return static_cast<long>(n);
    }
    tavro::compress::InputSource source() { return {read, this}; }
};

// Collects the output in memory.
struct MemoryOutput {
    Bytes bytes;

    static bool write(void* context, const std::uint8_t* data, std::size_t length) {
        auto& out = *static_cast<MemoryOutput*>(context);
        out.bytes.insert(out.bytes.end(), data, data + length);
        return true;
    }
    tavro::compress::OutputSink sink() { return {write, this}; }
};

struct CodecRun {
    Bytes stream;
    tavro::compress::DeflateResult result;
};

// The input through a Deflater into memory.
inline CodecRun run_deflater(tavro::compress::Deflater& deflater, const Bytes& input,
                             tavro::compress::DeflateOptions options = {}) {
    MemoryInput in{&input, {}};
    MemoryOutput out;
    CodecRun run;
    run.result = deflater.deflate(in.source(), out.sink(), options);
    run.stream = std::move(out.bytes);
    return run;
}

// A work area for driving the stages directly; zero-filled, as a new Deflater's.
struct StateDeleter {
    void operator()(tavro::compress::DeflateState* s) const {
        tavro::compress::free_deflate_state(s);
    }
};
using StatePtr = std::unique_ptr<tavro::compress::DeflateState, StateDeleter>;
inline StatePtr new_state() {
    StatePtr state(tavro::compress::allocate_deflate_state());
    if (!state) throw std::runtime_error("no memory for a work area");
    return state;
}

// The stream for input at a level, without the whole-input store fallback, and the
// flag bits the level set. The reader gets a MemoryInput as its context, and the work
// area can be given (and looked at) by the caller.
struct EngineRun {
    Bytes stream;
    std::uint16_t flags = 0;
};
using EngineReader = long (*)(void* context, std::uint8_t* buffer, unsigned size);
template <bool lower_near_end = true>
EngineRun run_match_engine(const Bytes& input, int level, EngineReader reader = MemoryInput::read,
                           tavro::compress::DeflateState* state = nullptr) {
    using namespace tavro::compress;
    StatePtr own;
    if (state == nullptr) {
        own = new_state();
        state = own.get();
    }
    MemoryInput in{&input, {}};
    MemoryOutput out;
    const tavro::compress::DeflateResult r =
        deflate_with<lower_near_end>(*state, {reader, &in}, out.sink(), {level, false});
    if (r.error != DeflateError::None) throw std::runtime_error("deflate failed");
    if (r.compressed_bytes != out.bytes.size()) throw std::runtime_error("returned size differs");
    return {std::move(out.bytes), r.flag_bits};
}

}  // namespace deflate_test
