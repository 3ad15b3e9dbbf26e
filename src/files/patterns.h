#pragma once
// Shell-style patterns ("*", "?", "[...]" classes with "!"/"^" negation and ranges,
// backslash escapes) and the case folding that every name comparison uses: only
// "a" to "z" fold onto "A" to "Z"; no other byte changes.
#include <cstdint>

namespace tavro::files {

// Results of match_pattern.
constexpr int pattern_no_match = 0;
constexpr int pattern_match = 1;
constexpr int pattern_abort = 2;  // the text ran out under a "*": no later start can match

// The folded (upper-case) value of a byte.
std::uint8_t fold_case(std::uint8_t byte);
// Position of the first unescaped "*", "?" or "[", or nullptr.
const char* has_wildcard(const char* text);
int match_pattern(const char* pattern, const char* text);
// Whether name matches pattern (result 1 only), with the dot rule: when the pattern
// holds a "." and the name none, the name is matched with a "." appended.
bool match_file_name(const char* pattern, const char* name);
// Byte-wise comparison after folding: negative, 0 or positive.
int compare_names_nocase(const char* a, const char* b);

}  // namespace tavro::files
