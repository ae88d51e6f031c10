/*
 * Writes JSON values as text, describes them for error messages, and reads untrusted JSON and
 * integers with failures as values. The type errors are built in layers: decode_integer calls
 * invalid_type, which calls describe_json_value, which formats numbers and strings with the two
 * local helpers.
 */
#include "base/Json.h"

#include <cmath>
#include <cstdio>

namespace quorbel {

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> parse_untrusted_json(std::string_view text, std::string_view what, std::size_t limit) {
    // This must come before the parse: it keeps a deeply nested value from being built at all,
    // since later work on one recurses per level.
    if (nests_deeper_than(text, limit))
        return failure(std::string(what) + " nests arrays and objects deeper than " + std::to_string(limit) +
                       " levels");
    try {
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return failure(std::string(what) + " is not valid JSON");
        return parsed;
    } catch (const std::exception&) {
        // Only exhaustion can throw here (parse errors are reported as discarded).
        return failure(std::string(what) + " could not be read");
    }
}

std::string js_string_literal(std::string_view text) {
    return json_text(nlohmann::json(std::string(text)));
}

namespace {

std::string float_text(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    // Large enough for 17 digits with sign, point and exponent, at most 24 characters. Seventeen
    // digits always identify a double, so the loop ends on a match: 1.5 prints as "2" at precision
    // 1, then as "1.5" at precision 2.
    char buffer[32];
    // Shortest text that reads back as the same double, always with a decimal point.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, d);
        if (std::strtod(buffer, nullptr) == d)
            break;
    }
    std::string text = buffer;
    // 3.0 prints as "3" and becomes "3.0", so it cannot be taken for an integer; "1e+300" is left
    // alone.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned, so the bytes of UTF-8 characters are not below 0x20 and are copied
    // unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

} // namespace

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return "unit value";
    case nlohmann::json::value_t::boolean:
        return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + float_text(v.get<double>()) + "`";
    case nlohmann::json::value_t::string:
        return "string " + quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "bytes";
    }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// `min` must not be above zero, as the unsigned branch compares with `max` only, and `max` must
// fit int64_t for the cast to keep the value. For u32, 4294967296 and -1 are invalid values, while
// 1.0 is an invalid type.
Result<int64_t> decode_integer(const nlohmann::json& v, int64_t min, uint64_t max,
                               std::string_view expected) {
    // Comes first because is_number_integer is also true for unsigned numbers.
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n > max)
            return failure("invalid value: " + describe_json_value(v) + ", expected " +
                           std::string(expected));
        return static_cast<int64_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        // The sign is tested before the cast, which would turn a negative number into a huge one.
        if (n < min || (n >= 0 && static_cast<uint64_t>(n) > max))
            return failure("invalid value: " + describe_json_value(v) + ", expected " +
                           std::string(expected));
        return n;
    }
    return failure(invalid_type(v, expected));
}

} // namespace quorbel
