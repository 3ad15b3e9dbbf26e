// Start-up's rewriting of the argument list, the TZ test and SOURCE_DATE_EPOCH.
//
// The shell has already split the command line and removed its quotes, so only the
// contents of response files are split here, with the DOS runtime's rules.
#include "driver/startup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

#include "driver/errors.h"
#include "driver/list_encoding.h"
#include "driver/run_state.h"
#include "files/file_times.h"
#include "platform/platform.h"

namespace tavro::driver {
namespace {

// A response file that names itself, directly or through others, would expand
// without end; a word inside the sixteenth nested file stays as it is.
constexpr int max_response_depth = 16;

constexpr unsigned char ctrl_z = 0x1A;

bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Word {
    std::string text;
    // A quoted part of the word holds "[", "?", "*" or "...": the word is a pattern
    // meant for the program, never a response-file name.
    bool quoted_pattern = false;
};

bool looks_like_pattern(std::string_view quoted) {
    return quoted.find_first_of("[?*") != std::string_view::npos ||
           quoted.find("...") != std::string_view::npos;
}

// Hands each word of text to take, in order, as soon as it is complete, so that a
// response file of many names is never held as a second list of words.
template <class Take>
void split_words(std::string_view text, Take&& take) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_whitespace(text[i])) {
            ++i;
            continue;
        }
        Word word;
        char open_quote = 0;
        std::size_t quoted_from = 0;
        for (; i < text.size(); ++i) {
            char c = text[i];
            bool quote = c == '"' || c == '\'';
            if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\'')) {
                word.text += text[++i];  // an escaped quote is an ordinary character
            } else if (open_quote != 0 && c == open_quote) {
                if (looks_like_pattern(std::string_view(word.text).substr(quoted_from)))
                    word.quoted_pattern = true;
                open_quote = 0;
            } else if (open_quote == 0 && quote) {
                open_quote = c;
                quoted_from = word.text.size();
            } else if (open_quote == 0 && is_whitespace(c)) {
                break;
            } else {
                word.text += c;
            }
        }
        // A quote left open runs to the end of the text.
        if (open_quote != 0 && looks_like_pattern(std::string_view(word.text).substr(quoted_from)))
            word.quoted_pattern = true;
        // The word grew a character at a time; it is kept at its own size.
        word.text.shrink_to_fit();
        take(std::move(word));
    }
}

// The whole content of a response file; false when it cannot be opened or read
// (a directory, say), in which case its "@" word stays as it is.
bool read_response_file(const std::string& name, std::string& content) {
    std::FILE* file = platform::open_stream(name.c_str(), "rb");
    if (file == nullptr) return false;
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, got);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

void expand_word(Word word, int depth, Arguments& out);

// Makes room for at most `more` arguments at once: a list of many names would
// otherwise be copied as the list grows, and held twice while it is. The room not
// used is never touched.
void make_room(Arguments& out, std::size_t more) {
    if (out.capacity() - out.size() >= more) return;
    out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

// Appends the arguments that a response file's content stands for.
void expand_content(std::string content, int depth, Arguments& out) {
    content = list_text(std::move(content));
    if (!content.empty() && static_cast<unsigned char>(content.back()) == ctrl_z)
        content.pop_back();
    if (!content.empty() && content.back() == '\0') {
        make_room(out, static_cast<std::size_t>(std::count(content.begin(), content.end(), '\0')));
        // NUL-terminated arguments are taken exactly as they are, empty ones too.
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find('\0', start);
            out.push_back(content.substr(start, end - start));
            start = end + 1;
        }
        return;
    }
    // Each word starts a run of non-whitespace, so there are no more words than runs.
    make_room(out, count_words(content));
    split_words(content, [&](Word word) { expand_word(std::move(word), depth, out); });
}

void expand_word(Word word, int depth, Arguments& out) {
    if (word.text.starts_with('@') && !word.quoted_pattern && depth < max_response_depth) {
        std::string content;
        if (read_response_file(word.text.substr(1), content)) {
            expand_content(std::move(content), depth + 1, out);
            return;
        }
    }
    out.push_back(std::move(word.text));
}

}  // namespace

Arguments split_command_words(std::string_view text) {
    Arguments words;
    split_words(text, [&](Word word) { words.push_back(std::move(word.text)); });
    return words;
}

void expand_response_files(Arguments& arguments) {
    if (arguments.size() < 2) return;
    Arguments expanded;
    expanded.push_back(arguments[0]);
    // The shell removed the quotes of the command line, so none of its words counts
    // as quoted.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        expand_word(Word{std::move(arguments[i]), false}, 0, expanded);
    arguments = std::move(expanded);
}

void init_time_zone_settings() {
    const char* tz = platform::get_env("TZ");
    run_settings.timezone_set = tz != nullptr && *tz != '\0';
    // Without a local time zone no new entry gets the extended timestamp field.
    if (!run_settings.timezone_set) run_settings.extra_fields_on = false;
    if (!platform::init_time_zone()) warn("TZ not understood, local times are UTC: ", tz);
}

std::optional<std::int64_t> whole_seconds(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Counted towards the negative end, which holds one more than the positive.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

void init_source_date_epoch() {
    const char* setting = platform::get_env("SOURCE_DATE_EPOCH");
    if (setting == nullptr || *setting == '\0') return;
    const std::optional<std::int64_t> seconds = whole_seconds(setting);
    if (!seconds || static_cast<std::time_t>(*seconds) != *seconds) {
        fatal(BadArguments,
              std::string("SOURCE_DATE_EPOCH is not a number of seconds: ") + setting);
    }
    // The extended timestamp holds 32 bits, read as signed by some and unsigned by
    // other readers: a time neither reading reaches would be recorded as another.
    constexpr std::int64_t earliest = INT32_MIN;
    constexpr std::int64_t latest = UINT32_MAX;
    if (*seconds < earliest || *seconds > latest) {
        fatal(BadArguments, "SOURCE_DATE_EPOCH is outside " + std::to_string(earliest) + " to " +
                                std::to_string(latest) + ": " + setting);
    }
    files::set_time_limit(static_cast<std::time_t>(*seconds));
}

void take_tilde_arguments(Arguments& arguments) {
    char** environment = platform::environment();
    if (environment == nullptr) return;
    // Only a leading run of "~" entries carries arguments, so that a stray "~"
    // variable further down cannot take over the command line.
    std::size_t count = 0;
    while (environment[count] != nullptr && environment[count][0] == '~') ++count;
    if (count == 0) return;
    try {
        Arguments taken;
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) taken.emplace_back(environment[i] + 1);
        arguments = std::move(taken);
    } catch (const std::bad_alloc&) {
        // Without memory the arguments stay as they were, silently.
    }
}

std::size_t count_words(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        if (is_whitespace(c)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

void insert_environment_options(Arguments& arguments, const char* first_variable,
                                const char* second_variable) {
    auto non_blank_value = [](const char* name) -> std::string_view {
        const char* value = platform::get_env(name);
        if (value == nullptr) return {};
        while (*value != '\0' && is_whitespace(*value)) ++value;
        return value;
    };
    std::string_view value = non_blank_value(first_variable);
    if (value.empty()) value = non_blank_value(second_variable);
    if (value.empty()) return;

    // No quoting here: quotes, backslashes and "@" are ordinary characters.
    try {
        Arguments inserted;
        inserted.reserve(count_words(value) + arguments.size() + 1);
        inserted.push_back(arguments.empty() ? std::string() : arguments[0]);
        std::size_t i = 0;
        while (i < value.size()) {
            if (is_whitespace(value[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < value.size() && !is_whitespace(value[end])) ++end;
            inserted.emplace_back(value.substr(i, end - i));
            i = end;
        }
        for (std::size_t k = 1; k < arguments.size(); ++k)
            inserted.push_back(std::move(arguments[k]));
        arguments = std::move(inserted);
    } catch (const std::bad_alloc&) {
        fatal(OutOfMemory, "Can't get memory for arguments");
    }
}

}  // namespace tavro::driver
