// How argument values are described in type errors, and typed reading of JSON argument values.
#pragma once

#include "base/Result.h"
#include "base/Text.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorbel {

// The deepest nesting of arrays and objects that a call's JSON may have. Copying, printing and comparing a
// JSON value recurse once per level, so a page could otherwise end the process with a few hundred kilobytes
// of brackets; no command takes more than a few levels.
inline constexpr std::size_t max_json_depth = 128;

// Parses JSON text of untrusted origin: never throws; the error says what is wrong (malformed, or nested
// deeper than max_json_depth, checked before parsing). `what` names the text in the error ("the call's
// body").
Result<nlohmann::json> parse_untrusted_json(std::string_view text, std::string_view what,
                                            std::size_t limit = max_json_depth);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string json_text(const nlohmann::json&);

// A JavaScript string literal of `text` (JSON string syntax).
std::string js_string_literal(std::string_view text);

// "integer `42`", "floating point `1.5`", "boolean `true`", "unit value", "sequence", "map", "string \"x\"".
std::string describe_json_value(const nlohmann::json&);

// "invalid type: " + description + ", expected " + expected.
std::string invalid_type(const nlohmann::json&, std::string_view expected);

// Reads one argument value as T; the error is the reason text of the bridge's argument error.
template <typename T> struct ArgDecoder;

template <> struct ArgDecoder<std::string_view> {
    static Result<std::string_view> decode(const nlohmann::json& v) {
        if (!v.is_string())
            return failure(invalid_type(v, "a borrowed string"));
        return std::string_view(v.get_ref<const std::string&>());
    }
};

template <> struct ArgDecoder<std::string> {
    static Result<std::string> decode(const nlohmann::json& v) {
        if (!v.is_string())
            return failure(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <> struct ArgDecoder<bool> {
    static Result<bool> decode(const nlohmann::json& v) {
        if (!v.is_boolean())
            return failure(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

Result<int64_t> decode_integer(const nlohmann::json&, int64_t min, uint64_t max, std::string_view expected);

template <> struct ArgDecoder<uint32_t> {
    static Result<uint32_t> decode(const nlohmann::json& v) {
        return decode_integer(v, 0, UINT32_MAX, "u32").map([](int64_t n) {
            return static_cast<uint32_t>(n);
        });
    }
};

template <> struct ArgDecoder<int32_t> {
    static Result<int32_t> decode(const nlohmann::json& v) {
        return decode_integer(v, INT32_MIN, INT32_MAX, "i32").map([](int64_t n) {
            return static_cast<int32_t>(n);
        });
    }
};

template <> struct ArgDecoder<uint64_t> {
    static Result<uint64_t> decode(const nlohmann::json& v) {
        if (v.is_number_unsigned())
            return v.get<uint64_t>();
        return decode_integer(v, 0, INT64_MAX, "u64").map([](int64_t n) { return static_cast<uint64_t>(n); });
    }
};

template <> struct ArgDecoder<nlohmann::json> {
    static Result<nlohmann::json> decode(const nlohmann::json& v) { return v; }
};

} // namespace quorbel
