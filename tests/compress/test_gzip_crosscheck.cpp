// An independent check of the exact stream: GNU gzip at level 6 runs a closely
// related algorithm, and the deflate data inside its output must equal ours byte for
// byte when our engine runs without lowering enough_length near the end of input
// (gzip does not lower it). With the lowering, our stream may differ only in the
// block or blocks holding the last 128 bytes of input.
//
// gzip's streams for these inputs are pinned in gzip_digests.inc (length, zlib's
// CRC-32 and Adler-32 of each), so that the check runs where gzip is missing; where
// it is present its output is compared as well. With TAVRO_WRITE_GZIP_DIGESTS set to
// a file name, the test writes the table for the inputs from gzip's output there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <queue>

#include "compress/deflate_support.h"

namespace tavro::compress {
namespace {

using deflate_test::Bytes;

// gzip's stream for an input, pinned: its length and two checksums of zlib's.
struct Digest {
    std::size_t length;
    std::uint32_t crc;
    std::uint32_t adler;
    bool operator==(const Digest&) const = default;
};

Digest digest_of(const Bytes& stream) {
    const auto size = static_cast<uInt>(stream.size());
    return {stream.size(), static_cast<std::uint32_t>(crc32(0, stream.data(), size)),
            static_cast<std::uint32_t>(adler32(1, stream.data(), size))};
}

const std::map<std::string, Digest>& pinned_digests() {
    static const std::map<std::string, Digest> digests = {
#include "compress/gzip_digests.inc"
    };
    return digests;
}

class GzipCrossCheck : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("gzip --version > /dev/null 2>&1") != 0) return;
        char pattern[] = "/tmp/tavro_gzip_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    bool have_gzip() const { return !dir_.empty(); }

    // gzip's deflate data: its output without the 10-byte header and 8-byte trailer.
    Bytes gzip_deflate(const Bytes& input) {
        const std::string in = dir_ + "/in";
        const std::string out = dir_ + "/out.gz";
        std::FILE* f = std::fopen(in.c_str(), "wb");
        if (!input.empty()) std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        const std::string command = "gzip -6 -n -c " + in + " > " + out;
        if (std::system(command.c_str()) != 0) throw std::runtime_error("gzip failed");
        Bytes gz;
        f = std::fopen(out.c_str(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) gz.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
        if (gz.size() < 18 || gz[3] != 0) throw std::runtime_error("unexpected gzip header");
        return Bytes(gz.begin() + 10, gz.end() - 8);
    }

    std::string dir_;
};

// The input of the reference runs. When the input ends it clears the two window bytes
// after it, as gzip does: without the lowering a search compares bytes past the end
// of input, so they must be the same in both.
struct GzipLikeInput {
    deflate_test::MemoryInput in;
    const std::uint8_t* window_end;

    static long read(void* context, std::uint8_t* buffer, unsigned size) {
        auto& self = *static_cast<GzipLikeInput*>(context);
        const long n = deflate_test::MemoryInput::read(&self.in, buffer, size);
        if (n <= 0) {
            for (std::uint8_t* p = buffer; p < buffer + 2 && p < self.window_end; ++p) *p = 0;
        }
        return n;
    }
};

// Our stream at level 6, without the whole-input store fallback (gzip has none). The
// work area is new, so the window starts zeroed as in a fresh process, because
// without the lowering the search compares bytes past the end of input.
template <bool lower_near_end>
Bytes our_deflate(const Bytes& input) {
    if (lower_near_end) return deflate_test::run_match_engine(input, 6).stream;
    const deflate_test::StatePtr state = deflate_test::new_state();
    GzipLikeInput in{{&input, {}}, state->engine.window + window_bytes};
    deflate_test::MemoryOutput out;
    const DeflateResult r =
        deflate_with<false>(*state, {GzipLikeInput::read, &in}, out.sink(), {6, false});
    if (r.error != DeflateError::None) throw std::runtime_error("deflate failed");
    return std::move(out.bytes);
}

// The number of leading bits two streams share.
std::size_t common_bits(const Bytes& a, const Bytes& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() || i == b.size()) return 8 * i;
    return 8 * i + static_cast<std::size_t>(__builtin_ctz(a[i] ^ b[i]));
}

// The depth of an unlimited Huffman code for these frequencies.
int huffman_depth(const std::vector<std::uint64_t>& freq) {
    using Node = std::pair<std::uint64_t, int>;  // frequency, depth
    std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
    for (auto f : freq) {
        if (f != 0) heap.push({f, 0});
    }
    while (heap.size() > 1) {
        const Node a = heap.top();
        heap.pop();
        const Node b = heap.top();
        heap.pop();
        heap.push({a.first + b.first, std::max(a.second, b.second) + 1});
    }
    return heap.empty() ? 0 : heap.top().second;
}

// The deflate code of a length or distance, given the first value of each code.
template <std::size_t N>
int code_of(unsigned value, const unsigned (&bases)[N]) {
    int code = 0;
    while (code + 1 < static_cast<int>(N) && bases[code + 1] <= value) ++code;
    return code;
}

struct FixupsSeen {
    bool code_lengths = false;         // a code-length code needed more than 7 bits
    bool literal_or_distance = false;  // a literal/length or distance code more than 15
};

// Which overflow fix-ups ran for the blocks of the stream: whether some block's
// frequencies have an unlimited Huffman code longer than the limit.
FixupsSeen fixups_needed(const Bytes& stream) {
    FixupsSeen seen;
    static constexpr unsigned length_bases[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr unsigned distance_bases[30] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    for (const auto& block : deflate_test::decode_blocks(stream)) {
        std::vector<std::uint64_t> literal(286, 0);
        std::vector<std::uint64_t> distance(30, 0);
        literal[256] = 1;
        for (const auto& s : block.symbols) {
            if (s.length == 0) {
                ++literal[s.value];
            } else {
                ++literal[257 + code_of(s.length, length_bases)];
                ++distance[code_of(s.value, distance_bases)];
            }
        }
        if (huffman_depth(literal) > 15 || huffman_depth(distance) > 15) {
            seen.literal_or_distance = true;
        }
        if (block.type == 2) {
            const std::vector<std::uint64_t> counts(block.length_code_counts.begin(),
                                                    block.length_code_counts.end());
            if (huffman_depth(counts) > 7) seen.code_lengths = true;
        }
    }
    return seen;
}

struct Generated {
    std::string name;
    Bytes bytes;
};

std::vector<Generated> generated_inputs() {
    using namespace deflate_test;
    using Generator = Bytes (*)(std::size_t, std::uint32_t);
    const std::pair<const char*, Generator> generators[] = {{"text", text_bytes},
                                                            {"binary", binary_bytes},
                                                            {"random", random_bytes},
                                                            {"runs", run_bytes},
                                                            {"mixed", mixed_bytes},
                                                            {"skewed", skewed_bytes},
                                                            {"far skewed", far_skewed_bytes}};
    const std::size_t sizes[] = {0,     1,     2,     3,     4,     100,    1000,  4095,
                                 4096,  4097,  10000, 32767, 32768, 32769,  50000, 65273,
                                 65274, 65275, 65535, 65536, 65537, 100000, 200000};
    std::vector<Generated> inputs;
    for (std::uint32_t seed : {1u, 2u}) {
        for (const auto& [name, generate] : generators) {
            for (std::size_t size : sizes) {
                inputs.push_back({std::string(name) + " " + std::to_string(size) + " seed " +
                                      std::to_string(seed),
                                  generate(size, seed * 1000 + static_cast<std::uint32_t>(size))});
            }
        }
    }
    inputs.push_back({"mixed 4 MiB", mixed_bytes(4 << 20, 77)});
    inputs.push_back({"text 3 MiB", text_bytes(3 << 20, 78)});
    inputs.push_back({"skewed 2 MiB", skewed_bytes(2 << 20, 79)});
    return inputs;
}

TEST_F(GzipCrossCheck, StreamsEqualGzipsWithoutTheLoweringAndDifferOnlyAtTheEndWithIt) {
    const char* const write_to = std::getenv("TAVRO_WRITE_GZIP_DIGESTS");
    std::ofstream table;
    if (write_to != nullptr) {
        ASSERT_TRUE(have_gzip()) << "writing the digests needs gzip";
        table.open(write_to);
        table << "// Written by test_gzip_crosscheck with TAVRO_WRITE_GZIP_DIGESTS set:\n"
                 "// gzip -6 -n's deflate data for each input, as {length, CRC-32, Adler-32}.\n";
    }
    int compared = 0;
    FixupsSeen fixups;
    for (const Generated& input : generated_inputs()) {
        const Bytes unlowered = our_deflate<false>(input.bytes);
        const auto pinned = pinned_digests().find(input.name);
        const bool is_pinned = pinned != pinned_digests().end();
        EXPECT_TRUE(is_pinned || table.is_open()) << input.name << ": no pinned digest";
        EXPECT_TRUE(!is_pinned || digest_of(unlowered) == pinned->second)
            << input.name << ": differs from gzip's pinned stream";
        // Where gzip runs it has the last word, and its stream is the reference below.
        Bytes reference = unlowered;
        if (have_gzip()) {
            reference = gzip_deflate(input.bytes);
            EXPECT_TRUE(unlowered == reference)
                << input.name << ": first difference at bit " << common_bits(unlowered, reference);
            EXPECT_TRUE(!is_pinned || digest_of(reference) == pinned->second)
                << input.name << ": gzip's stream differs from the pinned one";
            if (table.is_open()) {
                const Digest d = digest_of(reference);
                char line[160];
                std::snprintf(line, sizeof line, "{\"%s\", {%zu, 0x%08X, 0x%08X}},\n",
                              input.name.c_str(), d.length, d.crc, d.adler);
                table << line;
            }
        }

        const Bytes ours = our_deflate<true>(input.bytes);
        ASSERT_EQ(deflate_test::inflate_raw(ours), input.bytes) << input.name;
        // Everything before the first block that holds one of the last 128 bytes is the
        // same.
        const std::size_t n = input.bytes.size();
        std::size_t same_until = 0;
        for (const auto& block : deflate_test::decode_blocks(reference)) {
            if (block.input_end + 128 > n) {
                same_until = block.start_bit;
                break;
            }
        }
        EXPECT_GE(common_bits(ours, reference), same_until) << input.name;
        const FixupsSeen seen = fixups_needed(reference);
        fixups.code_lengths = fixups.code_lengths || seen.code_lengths;
        fixups.literal_or_distance = fixups.literal_or_distance || seen.literal_or_distance;
        ++compared;
    }
    EXPECT_TRUE(fixups.code_lengths) << "no input forced the 7-bit code-length fix-up";
    EXPECT_TRUE(fixups.literal_or_distance) << "no input forced the 15-bit fix-up";
    RecordProperty("inputs_compared", compared);
    RecordProperty("gzip_consulted", have_gzip() ? "yes" : "no");
}

}  // namespace
}  // namespace tavro::compress
