// Byte-order marks and UTF-16 in response files and long-name lists.
#include "driver/list_encoding.h"

namespace tavro::driver {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_high_surrogate(std::uint16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The lead byte's top bits tell the length and hold the highest bits of c; each byte after it
// holds six more under 0x80. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C,
// so E2 82 AC.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

ByteOrderMark byte_order_mark(std::string_view first_bytes) {
    if (first_bytes.starts_with("\xEF\xBB\xBF")) return {ListEncoding::Bytes, 3};
    if (first_bytes.starts_with("\xFF\xFE")) return {ListEncoding::Utf16LittleEndian, 2};
    if (first_bytes.starts_with("\xFE\xFF")) return {ListEncoding::Utf16BigEndian, 2};
    // Length 0, so a caller may erase mark.length bytes without asking whether there was a mark.
    return {};
}

std::uint16_t utf16_unit(ListEncoding encoding, unsigned char first, unsigned char second) {
    return encoding == ListEncoding::Utf16BigEndian
               ? static_cast<std::uint16_t>(first << 8 | second)
               : static_cast<std::uint16_t>(second << 8 | first);
}

void Utf16ToUtf8::take(std::uint16_t unit, std::string& out) {
    // Zero can stand for nothing waiting, since a high surrogate is at least 0xD800.
    if (high_ != 0) {
        const std::uint16_t high = high_;
        high_ = 0;
        if (is_low_surrogate(unit)) {
            // Each half gives ten bits: 0xD83D and 0xDE00 make 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            append_utf8(0x10000 + ((char32_t{high} - 0xD800) << 10) + (unit - 0xDC00), out);
            return;
        }
        // Just the waiting half is lost: unit goes on below as a character of its own, or as a new
        // high half that waits in turn.
        append_utf8(replacement_character, out);
    }
    if (is_high_surrogate(unit)) {
        high_ = unit;
    } else {
        append_utf8(is_low_surrogate(unit) ? replacement_character : char32_t{unit}, out);
    }
}

void Utf16ToUtf8::finish(std::string& out) {
    if (high_ != 0) append_utf8(replacement_character, out);
    // Cleared so that the decoder can start on another text.
    high_ = 0;
}

std::string list_text(std::string content) {
    const ByteOrderMark mark = byte_order_mark(content);
    if (mark.encoding == ListEncoding::Bytes) {
        content.erase(0, mark.length);
        return content;
    }
    std::string text;
    // A first guess: ASCII shrinks to half, but a unit such as 0x20AC turns two bytes into three,
    // and the string may still grow.
    text.reserve(content.size());
    Utf16ToUtf8 decoder;
    // An odd byte at the end is half a unit: nothing.
    for (std::size_t at = mark.length; at + 1 < content.size(); at += 2) {
        decoder.take(utf16_unit(mark.encoding, static_cast<unsigned char>(content[at]),
                                static_cast<unsigned char>(content[at + 1])),
                     text);
    }
    decoder.finish(text);
    return text;
}

}  // namespace tavro::driver
