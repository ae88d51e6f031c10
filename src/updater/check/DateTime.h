// RFC 3339 date-times that keep their UTC offset: the manifest's "pub_date" and the record's "date".
#pragma once

#include "base/Result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel::updater {

struct DateTime {
    int32_t year = 1970;
    uint8_t month = 1, day = 1;
    uint8_t hour = 0, minute = 0, second = 0;
    uint32_t nanosecond = 0;
    int32_t offset_minutes = 0; // east of UTC

    bool operator==(const DateTime&) const = default;
};

// The error is the parser's own text ("the 'month' component could not be parsed").
Result<DateTime> parse_rfc3339(std::string_view);

// "Z" for a zero offset, else +hh:mm; fractional seconds only when not zero, without trailing zeros.
// Fails for years outside 0 to 9999.
Result<std::string> format_rfc3339(const DateTime&);

// The instant it names, to the second: any year it can hold fits, where the clock's own resolution would
// overflow.
std::chrono::sys_seconds instant_of(const DateTime&);

} // namespace quorbel::updater
