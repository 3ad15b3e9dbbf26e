// The shell-pattern matcher and the letter-case folding behind every name
// comparison.
#include "files/patterns.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

namespace tavro::files {
namespace {

using CaseTable = std::array<std::uint8_t, 256>;

constexpr CaseTable make_upper_table() {
    CaseTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i);
    for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
    return table;
}

// Built at compile time: a comparison made before start-up (a test, a static
// initializer) folds as every other does.
constexpr CaseTable upper_table = make_upper_table();

std::uint8_t byte_at(const char* p) {
    return static_cast<std::uint8_t>(*p);
}

// The closing "]" of a class whose members start at p: the first "]" that no
// backslash makes ordinary, also right at p. nullptr when the pattern ends first.
const char* find_class_end(const char* p) {
    for (;; ++p) {
        if (*p == '\0') return nullptr;
        if (*p == '\\') {
            if (*++p == '\0') return nullptr;
        } else if (*p == ']') {
            return p;
        }
    }
}

// Whether the folded text byte is a member of the class [first, end).
bool class_has_member(const char* first, const char* end, std::uint8_t text_byte) {
    const std::uint8_t wanted = upper_table[text_byte];
    int range_start = -1;  // none
    bool literal = *first == '-';
    for (const char* p = first; p < end; ++p) {
        const std::uint8_t b = byte_at(p);
        if (!literal && b == '\\') {
            literal = true;
            continue;
        }
        if (!literal && b == '-') {
            range_start = p > first ? byte_at(p - 1) : b;
            continue;
        }
        if (p + 1 < end && p[1] == '-') {
            // Only the start of a range; a "-" right before the "]" never closes it.
            range_start = -1;
            literal = false;
            continue;
        }
        const unsigned low = range_start >= 0 ? static_cast<unsigned>(range_start) : b;
        for (unsigned x = low; x <= b; ++x) {
            if (upper_table[x] == wanted) return true;
        }
        range_start = -1;
        literal = false;
    }
    return false;
}

}  // namespace

std::uint8_t fold_case(std::uint8_t byte) {
    return upper_table[byte];
}

const char* has_wildcard(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (p[1] != '\0') ++p;
        } else if (*p == '*' || *p == '?' || *p == '[') {
            return p;
        }
    }
    return nullptr;
}

int match_pattern(const char* pattern, const char* text) {
    const char* p = pattern;
    const char* t = text;
    for (;;) {
        const char c = *p++;
        switch (c) {
            case '\0':
                return *t == '\0' ? pattern_match : pattern_no_match;
            case '?':
                if (*t == '\0') return pattern_no_match;
                ++t;
                break;
            case '*':
                if (*p == '\0') return pattern_match;
                // The rest of the pattern is never tried against the empty rest of
                // the text; once the text runs out no shorter start can help either.
                for (; *t != '\0'; ++t) {
                    if (int r = match_pattern(p, t); r != pattern_no_match) return r;
                }
                return pattern_abort;
            case '[': {
                if (*t == '\0') return pattern_no_match;
                const bool negated = *p == '!' || *p == '^';
                if (negated) ++p;
                const char* end = find_class_end(p);
                if (end == nullptr) return pattern_no_match;
                if (class_has_member(p, end, byte_at(t)) == negated) return pattern_no_match;
                p = end + 1;
                ++t;
                break;
            }
            case '\\':
                if (*p == '\0') return pattern_no_match;
                if (upper_table[byte_at(p)] != upper_table[byte_at(t)]) return pattern_no_match;
                ++p;
                ++t;
                break;
            default:
                if (upper_table[static_cast<std::uint8_t>(c)] != upper_table[byte_at(t)]) {
                    return pattern_no_match;
                }
                ++t;
                break;
        }
    }
}

bool match_file_name(const char* pattern, const char* name) {
    // The dot rule: "*.*" and "*." also see names without an extension, as DOS does.
    if (std::strchr(pattern, '.') == nullptr || std::strchr(name, '.') != nullptr) {
        return match_pattern(pattern, name) == pattern_match;
    }
    try {
        std::string dotted(name);
        dotted += '.';
        return match_pattern(pattern, dotted.c_str()) == pattern_match;
    } catch (const std::bad_alloc&) {
        return match_pattern(pattern, name) == pattern_match;
    }
}

int compare_names_nocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int difference = upper_table[byte_at(a)] - upper_table[byte_at(b)];
        if (difference != 0 || *a == '\0' || *b == '\0') return difference;
    }
}

}  // namespace tavro::files
