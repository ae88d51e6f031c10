// RFC 3339 dates: parsed with their offset and written back in the same form.
#include "updater/check/DateTime.h"

#include <cstdio>

namespace quorbel::updater {

namespace {

bool is_leap(int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be from 1 to 12, since it indexes the table directly; parse_rfc3339 checks that
// first. 2024 gives 29 for February, 1900 gives 28 because a century year must also divide by 400.
uint8_t days_in_month(int32_t year, uint8_t month) {
    static constexpr uint8_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Holds a view of the caller's text, so that text must outlive it. A step that succeeds cuts what
// it read from the front; one that fails changes nothing, which lets parse_rfc3339 try an optional
// part and go on without it.
class Reader {
  public:
    explicit Reader(std::string_view text) : m_text(text) {}

    template <typename T> bool digits(std::size_t count, T& out) {
        if (m_text.size() < count)
            return false;
        T value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = m_text[i];
            if (c < '0' || c > '9')
                return false;
            value = static_cast<T>(value * 10 + (c - '0'));
        }
        m_text.remove_prefix(count);
        out = value;
        return true;
    }

    // A zero `b` means there is no second choice; without that test a NUL byte in the text would
    // match it.
    bool literal(char a, char b = 0) {
        if (m_text.empty() || (m_text.front() != a && (b == 0 || m_text.front() != b)))
            return false;
        m_text.remove_prefix(1);
        return true;
    }

    bool peek(char c) const { return !m_text.empty() && m_text.front() == c; }
    bool peek_digit() const { return !m_text.empty() && m_text.front() >= '0' && m_text.front() <= '9'; }
    bool done() const { return m_text.empty(); }

  private:
    std::string_view m_text;
};

tl::unexpected<Error> invalid_component(const char* name) {
    return failure(std::string("the '") + name + "' component could not be parsed");
}

tl::unexpected<Error> invalid_literal() {
    return failure("a character literal was not valid");
}

} // namespace

// Reads left to right and returns at the first fault, so the error names the earliest bad
// component. Checks that need several components at once, the length of the month and the leap
// second, wait until the offset is known and the text is used up.
Result<DateTime> parse_rfc3339(std::string_view text) {
    Reader in(text);
    DateTime t;
    if (!in.digits(4, t.year))
        return invalid_component("year");
    if (!in.literal('-'))
        return invalid_literal();
    if (!in.digits(2, t.month) || t.month < 1 || t.month > 12)
        return invalid_component("month");
    if (!in.literal('-'))
        return invalid_literal();
    if (!in.digits(2, t.day) || t.day < 1 || t.day > 31)
        return invalid_component("day");
    if (!in.literal('T', 't'))
        return invalid_literal();
    if (!in.digits(2, t.hour) || t.hour > 23)
        return invalid_component("hour");
    if (!in.literal(':'))
        return invalid_literal();
    if (!in.digits(2, t.minute) || t.minute > 59)
        return invalid_component("minute");
    if (!in.literal(':'))
        return invalid_literal();
    if (!in.digits(2, t.second) || t.second > 60)
        return invalid_component("second");
    if (in.literal('.')) {
        if (!in.peek_digit())
            return invalid_component("subsecond");
        // The weight of the first fraction digit: ".25" adds 2 * 100000000 and 5 * 10000000,
        // giving 250000000. After nine digits the weight is 0, so a longer fraction cannot
        // overflow the field.
        uint32_t scale = 100'000'000;
        while (in.peek_digit()) {
            uint8_t digit = 0;
            in.digits(1, digit);
            // Digits beyond nanoseconds are read and dropped.
            t.nanosecond += digit * scale;
            scale /= 10;
        }
    }
    if (!in.literal('Z', 'z')) {
        // Looked at before the next step consumes the sign, which accepts either one without
        // telling which it was.
        bool negative = in.peek('-');
        if (!in.literal('+', '-'))
            return invalid_component("offset hour");
        uint8_t hours = 0, minutes = 0;
        if (!in.digits(2, hours) || hours > 23)
            return invalid_component("offset hour");
        if (!in.literal(':'))
            return invalid_literal();
        if (!in.digits(2, minutes) || minutes > 59)
            return invalid_component("offset minute");
        t.offset_minutes = (negative ? -1 : 1) * (hours * 60 + minutes);
    }
    if (!in.done())
        return failure("unexpected trailing characters; the end of input was expected");
    if (t.day > days_in_month(t.year, t.month))
        return failure("day must be in the range 1..=" + std::to_string(days_in_month(t.year, t.month)) +
                       ", given values of other parameters");
    if (t.second == 60) {
        // A leap second is kept as the last instant before the next minute, and only where one can occur: at
        // 23:59 UTC on the last day of a month.
        int32_t utc_minutes = t.hour * 60 + t.minute - t.offset_minutes;
        // The difference lies between -1439 and 2878, so a shift of one day is enough. For
        // 2017-01-01T00:59:60+01:00 it is 59 - 60 = -1: the shift makes it 1439 on day 0, which
        // becomes 31 December 2016, and the leap second is accepted.
        int32_t day_shift = utc_minutes < 0 ? -1 : utc_minutes >= 24 * 60 ? 1 : 0;
        utc_minutes -= day_shift * 24 * 60;
        int32_t year = t.year, month = t.month, day = t.day + day_shift;
        if (day < 1) {
            month = month == 1 ? 12 : month - 1;
            // Tests `t.month`, because `month` has already been changed to 12 above.
            year = t.month == 1 ? year - 1 : year;
            day = days_in_month(year, static_cast<uint8_t>(month));
        } else if (day > days_in_month(year, static_cast<uint8_t>(month))) {
            day = 1;
            year = month == 12 ? year + 1 : year;
            month = month == 12 ? 1 : month + 1;
        }
        if (utc_minutes != 23 * 60 + 59 || day != days_in_month(year, static_cast<uint8_t>(month)))
            return failure("second must be in the range 0..=59, given values of other parameters");
        t.second = 59;
        t.nanosecond = 999'999'999;
    }
    return t;
}

Result<std::string> format_rfc3339(const DateTime& t) {
    if (t.year < 0 || t.year > 9999)
        return failure("Failed to format date");
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    std::string out = buffer;
    if (t.nanosecond != 0) {
        // Leading zeros keep the place value: 5000000 is written as 005000000 and trimmed to 005.
        std::snprintf(buffer, sizeof buffer, "%09u", t.nanosecond);
        std::string fraction = buffer;
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out += "." + fraction;
    }
    if (t.offset_minutes == 0) {
        out += "Z";
    } else {
        // The sign is written apart from the number, since -30 / 60 is 0 and would lose it; -30
        // comes out as -00:30.
        int32_t magnitude = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
        std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                      magnitude % 60);
        out += buffer;
    }
    return out;
}

// The fields are local time, so the offset is subtracted: 10:00 at +02:00 is 08:00 UTC. Month and
// day must form a real date, as parse_rfc3339 ensures. Two values with different offsets can name
// one instant although == calls them different.
std::chrono::sys_seconds instant_of(const DateTime& time) {
    using namespace std::chrono;
    auto day = sys_days(year(time.year) / month(time.month) / std::chrono::day(time.day));
    return day + hours(time.hour) + minutes(time.minute) + seconds(time.second) -
           minutes(time.offset_minutes);
}

} // namespace quorbel::updater
