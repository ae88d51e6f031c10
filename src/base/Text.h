// Small text helpers that every layer shares: ASCII case, UTF-8 repair, percent-decoding.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view);

// The text without the given characters at either end (by default spaces and tabs).
std::string_view trim(std::string_view, std::string_view characters = " \t");

// The words of a text separated by white space (the C locale's isspace), empty words dropped.
std::vector<std::string> split_words(std::string_view);

// The first word of a line (up to its first space) and the rest after that space.
std::pair<std::string_view, std::string_view> first_word(std::string_view line);

// The lines of a small state file after its first, which names its format; none when the text is not such a
// file: another first line, or a last line without its newline (as a write cut short leaves it).
std::optional<std::vector<std::string_view>> lines_after_format(std::string_view text,
                                                                std::string_view format_line);

// A whole text of decimal digits as an unsigned number: no sign, no blanks, nothing after it, no overflow.
template <std::unsigned_integral T> std::optional<T> parse_decimal(std::string_view text) {
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// True when JSON text nests arrays and objects deeper than `limit` levels. A linear scan that neither parses
// nor recurses, so it can run before anything that does; it does not validate the text.
bool nests_deeper_than(std::string_view json_text, std::size_t limit);

// Equal ignoring ASCII case (HTTP header names, URL schemes, the page's keywords).
bool equals_ignoring_ascii_case(std::string_view, std::string_view);

// Valid UTF-8 as it is; each broken sequence becomes one U+FFFD (the WHATWG decoder's rule).
std::string utf8_lossy(std::string_view);

// Decodes %XX escapes; malformed escapes stay as they are. The result may hold any bytes.
std::string percent_decode(std::string_view);

// Text from outside made safe to print inside one line of a log: broken UTF-8 repaired, control characters
// (C0, DEL, C1, NUL included) and backslashes written as escapes such as "\\x0a" and "\\u{85}", and the
// result cut after `limit` bytes of input with "..." so no page can flood the log.
std::string printable_in_line(std::string_view, std::size_t limit = 200);

} // namespace quorbel
