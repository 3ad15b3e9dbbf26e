#pragma once
// NameText: the text of one name of a file or an entry (its disk, stored or lookup
// name). A run keeps every name it registers until the central directory is
// written, and most files have three names with the same text. A NameText is one
// pointer to an immutable, NUL-terminated text in the process's name arena, with
// the text's length stored just before it: copying a name shares its text, so a
// file whose three names agree pays for the text once, and no name costs an
// allocation of its own. Assigning a name points it at another text. The arena
// only grows: a text that no name uses any more keeps its bytes until the process
// ends, which costs at most the names the run has made.
//
// Any thread may make and read names; the arena never moves a text.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tavro {

class NameText {
public:
    // The empty name.
    NameText() noexcept;
    // A copy of text in the arena. Throws std::bad_alloc.
    NameText(std::string_view text);
    NameText(const char* text) : NameText(std::string_view(text)) {}
    NameText(const std::string& text) : NameText(std::string_view(text)) {}

    const char* c_str() const noexcept { return text_; }
    const char* data() const noexcept { return text_; }
    std::size_t size() const noexcept {
        std::uint32_t length;
        std::memcpy(&length, text_ - sizeof length, sizeof length);
        return length;
    }
    std::size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    char back() const noexcept { return text_[size() - 1]; }
    std::string_view view() const noexcept { return {text_, size()}; }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }

    // One overload per kind of text, so that no comparison needs a conversion.
    friend bool operator==(const NameText& a, const NameText& b) noexcept {
        return a.text_ == b.text_ || a.view() == b.view();
    }
    friend bool operator==(const NameText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const NameText& a, const std::string& b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(const NameText& a, const char* b) noexcept { return a.view() == b; }
    // Bytes compare as unsigned values, as std::string's do.
    friend std::strong_ordering operator<=>(const NameText& a, const NameText& b) noexcept {
        return a.view() <=> b.view();
    }

private:
    const char* text_;
};

std::ostream& operator<<(std::ostream& out, const NameText& name);

}  // namespace tavro
