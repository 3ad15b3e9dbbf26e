/*
 * Takes a raw deflate stream apart into blocks and symbols, recording what was coded without
 * rebuilding the bytes. One bit reader runs through the whole stream, and each Huffman block
 * builds its decoding tables from code lengths, fixed ones or ones read from its header. Every
 * read moves the same bit position, so fields must be read in exactly the order the format stores
 * them. Malformed input ends in a std::runtime_error, and no partial result is returned.
 */
#include "compress/deflate_support.h"

#include <map>

namespace deflate_test {
namespace {

// Keeps a reference to the bytes, so the vector must outlive the reader.
class BitReader {
public:
    explicit BitReader(const Bytes& b) : bytes_(b) {}
    unsigned bits(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            // Checked for each bit, so a field cut off by the end of the stream throws instead of
            // reading past the vector.
            if ((pos_ >> 3) >= bytes_.size()) throw std::runtime_error("stream ends early");
            v |= ((bytes_[pos_ >> 3] >> (pos_ & 7)) & 1u) << i;
        }
        return v;
    }
    // Rounds up to a multiple of 8: position 3 becomes 8, and 8 stays 8.
    void align() { pos_ = (pos_ + 7) & ~std::size_t{7}; }
    std::size_t position() const { return pos_; }

private:
    const Bytes& bytes_;
    std::size_t pos_ = 0;
};

// Canonical decoding table: (length, code) -> symbol.
class Decoder {
public:
    explicit Decoder(const std::vector<int>& lengths) {
        int count[16] = {};
        for (int l : lengths) {
            if (l < 0 || l > 15) throw std::runtime_error("bad code length");
            if (l != 0) ++count[l];
        }
        int next[16] = {};
        // Finds the first code of each length. Lengths 1, 2, 2 give next[1] = 0 and next[2] = (0 +
        // 1) << 1 = 2, so the symbols get 0, 10 and 11 in binary. Zero lengths are left out of
        // count, as they would shift every code.
        for (int bits = 1, code = 0; bits < 16; ++bits) {
            code = (code + count[bits - 1]) << 1;
            next[bits] = code;
        }
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] != 0) table_[{lengths[s], next[lengths[s]]++}] = static_cast<int>(s);
        }
    }
    int decode(BitReader& in) const {
        int code = 0;
        for (int len = 1; len < 16; ++len) {
            // Huffman codes arrive with their top bit first, while bits() fills from the lowest
            // bit, so the code is built one bit at a time. The length is part of the key because 0
            // and 00 are different codes.
            code = (code << 1) | static_cast<int>(in.bits(1));
            if (auto it = table_.find({len, code}); it != table_.end()) return it->second;
        }
        throw std::runtime_error("invalid code");
    }

private:
    std::map<std::pair<int, int>, int> table_;
};

constexpr int length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                   33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

}  // namespace

std::vector<Block> decode_blocks(const Bytes& stream) {
    BitReader in(stream);
    std::vector<Block> blocks;
    std::uint32_t position = 0;
    bool final = false;
    while (!final) {
        Block block{};
        block.start_bit = in.position();
        block.input_start = position;
        final = block.final = in.bits(1) != 0;
        block.type = static_cast<int>(in.bits(2));
        if (block.type == 0) {
            in.align();
            const unsigned len = in.bits(16);
            // The second 16 bits are the complement of the length: 1000 is 0x03E8 and must be
            // followed by 0xFC17.
            if ((in.bits(16) ^ 0xFFFF) != len) throw std::runtime_error("bad NLEN");
            for (unsigned i = 0; i < len; ++i) in.bits(8);
            position += len;
        } else if (block.type == 1 || block.type == 2) {
            std::vector<int> lit;
            std::vector<int> dist;
            if (block.type == 1) {
                for (int n = 0; n < 288; ++n)
                    lit.push_back(n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8);
                // Only 30 codes of 5 bits are entered, so the patterns 30 and 31 match nothing and
                // decode() throws.
                dist.assign(30, 5);
            } else {
                block.hlit = static_cast<int>(in.bits(5)) + 257;
                block.hdist = static_cast<int>(in.bits(5)) + 1;
                const int hclen = static_cast<int>(in.bits(4)) + 4;
                static constexpr int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
                std::vector<int> cl(19, 0);
                // The lengths come in the sequence given by order, and those past hclen stay 0,
                // meaning unused.
                for (int i = 0; i < hclen; ++i) cl[order[i]] = static_cast<int>(in.bits(3));
                for (int l : cl) {
                    if (l > 7) throw std::runtime_error("code-length code too long");
                }
                const Decoder cld(cl);
                std::vector<int> all;
                block.length_code_counts.assign(19, 0);
                // Both sets of lengths are read as one list, because a repeat may run from the
                // literal lengths into the distance lengths.
                while (static_cast<int>(all.size()) < block.hlit + block.hdist) {
                    const int s = cld.decode(in);
                    ++block.length_code_counts[s];
                    if (s < 16) {
                        all.push_back(s);
                    } else if (s == 16) {
                        if (all.empty()) throw std::runtime_error("repeat without length");
                        all.insert(all.end(), 3 + in.bits(2), all.back());
                    } else if (s == 17) {
                        all.insert(all.end(), 3 + in.bits(3), 0);
                    } else {
                        all.insert(all.end(), 11 + in.bits(7), 0);
                    }
                }
                // A repeat can overshoot the end: with 259 lengths wanted and 255 read, a run of
                // 10 zeros gives 265.
                if (static_cast<int>(all.size()) != block.hlit + block.hdist) {
                    throw std::runtime_error("code lengths overrun");
                }
                lit.assign(all.begin(), all.begin() + block.hlit);
                dist.assign(all.begin() + block.hlit, all.end());
                block.literal_lengths = lit;
                block.distance_lengths = dist;
            }
            const Decoder ld(lit);
            const Decoder dd(dist);
            for (;;) {
                const int s = ld.decode(in);
                if (s < 256) {
                    block.symbols.push_back({position, 0, static_cast<std::uint16_t>(s)});
                    ++position;
                } else if (s == 256) {
                    break;
                } else {
                    const int c = s - 257;
                    // Symbols 286 and 287 can be decoded but have no entry in the length tables.
                    if (c >= 29) throw std::runtime_error("bad length code");
                    // Symbol 265 gives c = 8, base 11 and one extra bit, so the length is 11 or
                    // 12. These extra bits come before the distance code.
                    const int len = length_base[c] + static_cast<int>(in.bits(length_extra[c]));
                    const int d = dd.decode(in);
                    if (d >= 30) throw std::runtime_error("bad distance code");
                    const int distance =
                        distance_base[d] + static_cast<int>(in.bits(distance_extra[d]));
                    block.symbols.push_back({position, static_cast<std::uint16_t>(len),
                                             static_cast<std::uint16_t>(distance)});
                    position += static_cast<std::uint32_t>(len);
                }
            }
        } else {
            throw std::runtime_error("reserved block type");
        }
        // Positions count uncompressed bytes and carry on across blocks, so this is also the next
        // block's input_start.
        block.input_end = position;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace deflate_test
