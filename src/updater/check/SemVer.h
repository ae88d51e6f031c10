// Semantic versions (SemVer 2.0.0) with the updater's order, which also ranks build metadata.
#pragma once

#include "base/Result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel::updater {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre;   // dot-separated identifiers, empty when none
    std::string build; // dot-separated identifiers, empty when none

    // The normal text form: major.minor.patch[-pre][+build].
    std::string text() const;
};

// Parses strict SemVer text; the error texts name the part being read ("unexpected end of input while parsing
// minor version number").
Result<Version> parse_version(std::string_view);

// Precedence, then build metadata: none below any; numeric identifiers below alphanumeric ones; numeric ones
// by value and, at equal value, more leading zeros higher; alphanumeric ones by bytes; more identifiers
// higher.
std::strong_ordering compare(const Version&, const Version&);

} // namespace quorbel::updater
