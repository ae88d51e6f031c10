/*
 * Splits, compares, decodes and escapes byte strings, mostly in one forward scan. Results made of
 * string_view borrow the caller's text, which must outlive them; the other text results own their
 * bytes. printable_in_line runs its input through utf8_lossy first, so its escaping can rely on
 * whole UTF-8 sequences.
 */
#include "base/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorbel {

namespace {

// U+FFFD in UTF-8. It takes three bytes, so repairing one bad byte can make the output longer than
// the input.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

// Empty text, or text made only of `characters`, gives an empty view. Past that check at least one
// other character exists, so find_last_not_of cannot fail.
std::string_view trim(std::string_view text, std::string_view characters) {
    auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

// Splits at the first space only: "a  b" gives "a" and " b", and a line without a space gives an
// empty rest.
std::pair<std::string_view, std::string_view> first_word(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

std::optional<std::vector<std::string_view>> lines_after_format(std::string_view text,
                                                                std::string_view format_line) {
    // This also refuses empty text. It guarantees that every find below meets a newline and that
    // lines.front() exists.
    if (!text.ends_with('\n'))
        return std::nullopt;
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.front() != format_line)
        return std::nullopt;
    lines.erase(lines.begin());
    return lines;
}

std::vector<std::string> split_words(std::string_view text) {
    // isspace is undefined for negative values, which a plain char above 0x7F may have, hence the
    // cast.
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        auto start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        // Trailing white space leaves start at the end of the text, which must not add an empty
        // word.
        if (i > start)
            words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are still taken as string content.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Both bracket kinds share one counter. With limit 1, "[[" returns true at the second
            // bracket, while "[][]" never goes above depth 1.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only with depth above 0, so a stray closing bracket cannot wrap the unsigned
            // counter.
            --depth;
        }
    }
    return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(in[at]); };
    while (i < in.size()) {
        unsigned char lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char low = 0x80, high = 0xBF; // the allowed range of the first continuation byte
        // C0 and C1 could only start overlong forms, so they are not accepted as leads. The
        // narrowed ranges below refuse the other overlong forms (after E0 and F0), the surrogates
        // (after ED) and values above U+10FFFF (after F4).
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            // A stray continuation byte, or a byte that cannot start a sequence, is replaced on
            // its own.
            out += replacement_character;
            ++i;
            continue;
        }
        // A broken sequence becomes one U+FFFD for its valid prefix; the offending byte is looked at again.
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= in.size())
                break;
            unsigned char c = byte(i + j);
            unsigned char lo = j == 1 ? low : 0x80, hi = j == 1 ? high : 0xBF;
            if (c < lo || c > hi)
                break;
        }
        // j passes need only when every continuation byte fitted. For E2 82 41, need is 2 and the
        // loop stops at j = 2, so one U+FFFD replaces E2 82 and the scan resumes at 41, an "A".
        if (j > need) {
            out.append(in.substr(i, need + 1));
            i += need + 1;
        } else {
            out += replacement_character;
            i += j;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound requires both digits to be present, so a trailing "%4" is copied unchanged.
        // Decoded output is not scanned again: "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string printable_in_line(std::string_view text, std::size_t limit) {
    bool cut = text.size() > limit;
    // The cut may split a character; its remaining bytes then become U+FFFD.
    std::string repaired = utf8_lossy(text.substr(0, limit));
    std::string out;
    out.reserve(repaired.size());
    char escape[12];
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        auto c = static_cast<unsigned char>(repaired[i]);
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == '\\') {
            // Doubled so that a backslash in the input cannot be mistaken for the start of an
            // escape written here.
            out += "\\\\";
        } else if (c == 0xc2 && i + 1 < repaired.size() &&
                   static_cast<unsigned char>(repaired[i + 1]) < 0xa0) {
            // U+0080..U+009F, the C1 controls (NEL among them).
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned char>(repaired[++i]));
            out += escape;
        } else if (c == 0xe2 && repaired.compare(i, 3, "\xe2\x80\xa8") == 0) {
            // The line separator, and below it the paragraph separator, are three bytes each; the
            // loop's own step covers the third.
            out += "\\u{2028}";
            i += 2;
        } else if (c == 0xe2 && repaired.compare(i, 3, "\xe2\x80\xa9") == 0) {
            out += "\\u{2029}";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    // The limit counts input bytes, not output: 200 NUL bytes print as 800 characters, without the
    // dots.
    if (cut)
        out += "...";
    return out;
}

} // namespace quorbel
