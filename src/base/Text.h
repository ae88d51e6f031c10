// Small text helpers that every layer shares: ASCII case, UTF-8 repair, percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace quorbel {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view);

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
