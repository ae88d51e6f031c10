// SemVer 2.0.0: parsing with the reader's error texts, and the order that ranks build metadata.
#include "updater/check/SemVer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace quorbel::updater {

namespace {

// Names the part being read for the error texts. In `identifiers` it also decides a rule: Pre
// refuses numeric identifiers with a leading zero, Build accepts them.
enum class Part { Major, Minor, Patch, Pre, Build };

const char* part_name(Part part) {
    switch (part) {
    case Part::Major:
        return "major version number";
    case Part::Minor:
        return "minor version number";
    case Part::Patch:
        return "patch version number";
    case Part::Pre:
        return "pre-release identifier";
    case Part::Build:
        return "build metadata";
    }
    return "";
}

// The first character of `text` quoted the way the error texts show it: 'x', '\n', '\u{1}'.
std::string quoted_char(std::string_view text) {
    // `text` must not be empty, since front() has no character to give then; the callers test for
    // the end of input first. The unsigned type keeps bytes from 0x80 up from turning negative in
    // the comparisons below.
    auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
        // The lead byte tells how many bytes the UTF-8 character takes, so that it is quoted
        // whole. A stray continuation byte counts as one, and the min keeps a sequence cut off at
        // the end within the text.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return "'" + std::string(text.substr(0, std::min(length, text.size()))) + "'";
    }
    switch (c) {
    case '\0':
        return "'\\0'";
    case '\t':
        return "'\\t'";
    case '\n':
        return "'\\n'";
    case '\r':
        return "'\\r'";
    case '\'':
        return "'\\''";
    case '\\':
        return "'\\\\'";
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "'\\u{%x}'", c);
        return buffer;
    }
    return std::string("'") + static_cast<char>(c) + "'";
}

// For a part whose first digit is missing: "1.x" fails with 'x' while parsing the minor version
// number. A part that was read but is followed by the wrong character, as in "1x", goes to
// unexpected_char_after instead.
tl::unexpected<Error> unexpected_char(Part part, std::string_view rest) {
    return failure("unexpected character " + quoted_char(rest) + " while parsing " + part_name(part));
}

tl::unexpected<Error> unexpected_char_after(Part part, std::string_view rest) {
    return failure("unexpected character " + quoted_char(rest) + " after " + part_name(part));
}

tl::unexpected<Error> unexpected_end(Part part) {
    return failure(std::string("unexpected end of input while parsing ") + part_name(part));
}

// Takes the digits off the front of `text` and leaves whatever follows for the next reader. On
// failure `text` is not moved.
Result<uint64_t> numeric(std::string_view& text, Part part) {
    std::size_t length = 0;
    uint64_t value = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
        // A value still zero after at least one digit means that the first digit was 0: "0"
        // passes, "01" fails at its second digit.
        if (value == 0 && length > 0)
            return failure(std::string("invalid leading zero in ") + part_name(part));
        uint64_t digit = static_cast<uint64_t>(text[length] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 lowers
        // the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return failure(std::string("value of ") + part_name(part) + " exceeds u64::MAX");
        value = value * 10 + digit;
        ++length;
    }
    if (length == 0)
        return text.empty() ? unexpected_end(part) : unexpected_char(part, text);
    text.remove_prefix(length);
    return value;
}

// `part` is the number before the dot, not the one after it, so "1" alone reports an unexpected
// end while parsing the major version number.
Result<> dot(std::string_view& text, Part part) {
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        return {};
    }
    return text.empty() ? unexpected_end(part) : unexpected_char_after(part, text);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; stops at the first character that cannot continue them.
Result<std::string_view> identifiers(std::string_view& text, Part part) {
    // `accumulated` counts the finished identifiers with their dots, `segment` the characters of
    // the one being read; their sum is the position in `text`.
    std::size_t accumulated = 0;
    std::size_t segment = 0;
    bool has_nondigit = false;
    for (;;) {
        std::size_t at = accumulated + segment;
        if (at < text.size() && is_identifier_char(text[at])) {
            has_nondigit |= !is_digit(text[at]);
            ++segment;
            continue;
        }
        bool boundary_is_dot = at < text.size() && text[at] == '.';
        // Catches an empty identifier wherever it stands: "1.0.0-", "1.0.0-a..b" and "1.0.0-a.",
        // where the last dot starts a segment that never gets a character.
        if (segment == 0)
            return failure(std::string("empty identifier segment in ") + part_name(part));
        // "-01" is refused, while "-0" and "-0a" pass. compare_pre depends on this when it ranks
        // numbers by their length.
        if (part == Part::Pre && segment > 1 && !has_nondigit && text[accumulated] == '0')
            return failure(std::string("invalid leading zero in ") + part_name(part));
        accumulated += segment;
        if (!boundary_is_dot) {
            // The result is a view into the caller's characters, not a copy, so it must not
            // outlive them; parse_version copies it into a string.
            auto result = text.substr(0, accumulated);
            text.remove_prefix(accumulated);
            return result;
        }
        ++accumulated;
        segment = 0;
        has_nondigit = false;
    }
}

// The parts are views into `text` and stay valid only as long as its characters do. An empty text
// gives no parts at all, not one empty part.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty())
        return out;
    for (;;) {
        auto dot = text.find('.');
        out.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos)
            return out;
        text.remove_prefix(dot + 1);
    }
}

bool all_digits(std::string_view s) {
    return std::ranges::all_of(s, is_digit);
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    // false orders before true, so the side without a pre-release comes out greater: 1.0.0 ranks
    // above 1.0.0-rc.1. Two empty ones are equal.
    if (a.empty() || b.empty())
        return a.empty() <=> b.empty(); // no pre-release ranks above any
    auto left = split(a), right = split(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool ln = all_digits(left[i]), rn = all_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        // Without leading zeros the longer number is the larger one, and at equal length the bytes
        // decide: "9" is below "10". Nothing is converted, so identifiers too long for 64 bits are
        // ranked correctly too.
        if (ln && rn)
            order = left[i].size() != right[i].size() ? left[i].size() <=> right[i].size()
                                                      : compare_bytes(left[i], right[i]);
        else if (ln != rn)
            order = ln ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = compare_bytes(left[i], right[i]);
        if (order != 0)
            return order;
    }
    // Reached when all shared identifiers are equal: "alpha" ranks below "alpha.1".
    return left.size() <=> right.size();
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
    // The reverse of compare_pre: here the side without metadata is the lower one, so 1.0.0 ranks
    // below 1.0.0+1.
    if (a.empty() || b.empty())
        return !a.empty() <=> !b.empty();
    auto left = split(a), right = split(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        bool ln = all_digits(left[i]), rn = all_digits(right[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (ln && rn) {
            // Leading zeros are allowed here, so they are cut off before lengths are compared. For
            // "00" the search finds nothing, and the min turns that into the full size, leaving an
            // empty view that ranks below any other value.
            auto lv = left[i].substr(std::min(left[i].find_first_not_of('0'), left[i].size()));
            auto rv = right[i].substr(std::min(right[i].find_first_not_of('0'), right[i].size()));
            order = lv.size() <=> rv.size();
            if (order == 0)
                order = compare_bytes(lv, rv);
            // Equal values fall back to the written length: "007" ranks above "7". Without this,
            // two different texts would compare equal.
            if (order == 0)
                order = left[i].size() <=> right[i].size();
        } else if (ln != rn) {
            order = ln ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = compare_bytes(left[i], right[i]);
        }
        if (order != 0)
            return order;
    }
    return left.size() <=> right.size();
}

} // namespace

// For a version that came from parse_version this gives back the very text that was parsed, since
// no spare zeros are accepted in the three numbers.
std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

Result<Version> parse_version(std::string_view text) {
    if (text.empty())
        return failure("empty string, expected a semver version");
    Version version;
    // Each reader removes what it took from `text`, so the order of these calls is the grammar
    // itself. "1.2.3-rc.1+5" shrinks to ".2.3-rc.1+5", then "2.3-rc.1+5", and so on until nothing
    // is left.
    version.major = TRY(numeric(text, Part::Major));
    TRY(dot(text, Part::Major));
    version.minor = TRY(numeric(text, Part::Minor));
    TRY(dot(text, Part::Minor));
    version.patch = TRY(numeric(text, Part::Patch));
    // Remembers the last part read for the error on leftover text: "1.2.3x" fails after the patch
    // version number, "1.2.3-rc_1" after the pre-release identifier.
    Part last = Part::Patch;
    // The pre-release must be tried before the metadata. A hyphen after the plus belongs to the
    // metadata: "1.0.0+a-b" has the build "a-b" and no pre-release.
    if (text.starts_with('-')) {
        text.remove_prefix(1);
        last = Part::Pre;
        version.pre = std::string(TRY(identifiers(text, Part::Pre)));
    }
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        last = Part::Build;
        version.build = std::string(TRY(identifiers(text, Part::Build)));
    }
    if (!text.empty())
        return unexpected_char_after(last, text);
    return version;
}

// The first field that differs decides. The result is equal only when all five fields are the
// same, build metadata included.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    if (auto c = compare_pre(a.pre, b.pre); c != 0)
        return c;
    return compare_build(a.build, b.build);
}

} // namespace quorbel::updater
