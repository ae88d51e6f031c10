// RFC 3339 dates: read, written back with their offset, and what is refused.
#include "updater/check/DateTime.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;

TEST(DateTime, ParsesAndWritesBackWithItsOffset) {
    // Fraction digits past the ninth are dropped. A leap second is stored as the last nanosecond
    // before it, and is judged in UTC: 00:59:60+01:00 on 1 January is 23:59:60Z on 31 December, so
    // it is accepted.
    const std::pair<const char*, const char*> rows[] = {
        {"2024-05-01T10:00:00.500+00:00", "2024-05-01T10:00:00.5Z"},
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.000+02:00", "2024-05-01T10:00:00+02:00"},
        {"2024-05-01T10:00:00.123456789123-05:30", "2024-05-01T10:00:00.123456789-05:30"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
        {"2017-01-01T00:59:60+01:00", "2017-01-01T00:59:59.999999999+01:00"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
    };
    for (auto [text, written] : rows) {
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        // The fallback text matches no row, so a failed format shows up as a mismatch.
        EXPECT_EQ(format_rfc3339(*parsed).value_or("<failed>"), written) << text;
    }
}

TEST(DateTime, RejectsWhatIsNotRfc3339) {
    // Texts are compared whole, so rewording an error breaks its row. In +0100 the hour 01 is
    // read, then a colon is expected where 0 stands.
    const std::pair<const char*, const char*> rows[] = {
        {"2024-05-01", "a character literal was not valid"},
        {"2024-13-01T00:00:00Z", "the 'month' component could not be parsed"},
        {"2024-05-01 10:00:00Z", "a character literal was not valid"},
        {"2024-05-01T24:00:00Z", "the 'hour' component could not be parsed"},
        {"2024-05-01T10:00:00", "the 'offset hour' component could not be parsed"},
        {"2024-05-01T10:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2024-05-01T10:00:00+0100", "a character literal was not valid"},
        {"2024-05-01T10:00:00Zjunk", "unexpected trailing characters; the end of input was expected"},
        {"2023-02-29T00:00:00Z", "day must be in the range 1..=28, given values of other parameters"},
        {"2016-12-30T23:59:60Z", "second must be in the range 0..=59, given values of other parameters"},
        {"24-05-01T10:00:00Z", "the 'year' component could not be parsed"},
    };
    for (auto [text, error] : rows) {
        auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
    // RFC 3339 has four digits for the year, so 10000 cannot be written.
    EXPECT_EQ(format_rfc3339(DateTime{.year = 10000}).error(), "Failed to format date");
}
