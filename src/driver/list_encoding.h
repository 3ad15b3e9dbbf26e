#pragma once
// Lists in the encodings that Windows tools write: Notepad puts a UTF-8
// byte-order mark before the text, PowerShell 5 and "cmd /u" write UTF-16 behind
// a mark of its own. A list that starts with a mark is read by it, and its UTF-16
// becomes the UTF-8 that every name is inside the program; a list without a mark
// is bytes, whatever they are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::driver {

enum class ListEncoding { Bytes, Utf16LittleEndian, Utf16BigEndian };

struct ByteOrderMark {
    ListEncoding encoding = ListEncoding::Bytes;
    std::size_t length = 0;  // the bytes the mark takes; 0 without one
};
// The mark at the start of a list, from its first three bytes (fewer where the
// list is shorter).
ByteOrderMark byte_order_mark(std::string_view first_bytes);

// The code unit that two bytes of a UTF-16 list make.
std::uint16_t utf16_unit(ListEncoding encoding, unsigned char first, unsigned char second);

// UTF-16 code units in, UTF-8 out, one unit at a time; a surrogate without its
// partner becomes U+FFFD.
class Utf16ToUtf8 {
public:
    void take(std::uint16_t unit, std::string& out);
    // The end of the text: a high surrogate still waiting has lost its partner.
    void finish(std::string& out);

private:
    std::uint16_t high_ = 0;
};

// A whole list as the program reads it: without its mark, UTF-16 turned into
// UTF-8; a list without a mark comes back as it is.
std::string list_text(std::string content);

}  // namespace tavro::driver
