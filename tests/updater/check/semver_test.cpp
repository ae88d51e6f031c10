// Version order and the parse errors of SemVer texts.
#include "updater/check/SemVer.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;

namespace {

// Parses a text that the caller expects to be valid. `ASSERT_TRUE` cannot be used in a function
// that returns a value, so a bad text is recorded as a failure and a default `Version` lets the
// test go on. The message, and with it `error()`, is evaluated only when the check fails.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed.value_or(Version{});
}

} // namespace

// SemVer itself ignores build metadata in precedence; here it decides between versions that are
// otherwise equal. Numeric identifiers compare by value, so 2 is below 10, and of two equal values
// the one with more leading zeros is higher: 0, 00, 1, 01.
TEST(Version, OrderIncludesBuildMetadata) {
    // Each row: lower, higher.
    const std::pair<const char*, const char*> rows[] = {
        {"0.1.10", "0.1.11"},
        {"0.1.9", "0.1.10"},
        {"0.1.10-beta", "0.1.10"},
        {"0.1.10", "0.1.10+2"},
        {"0.1.10", "0.1.10+build.1"},
        {"1.0.0-0", "1.0.0-1"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0+1", "1.0.0+a"},
        {"1.0.0+2", "1.0.0+10"},
        {"1.0.0+0", "1.0.0+00"},
        {"1.0.0+00", "1.0.0+1"},
        {"1.0.0+1", "1.0.0+01"},
        {"1.0.0+a", "1.0.0+a.1"},
        {"1.0.0+A", "1.0.0+a"},
        {"1.0.0-rc+zzz", "1.0.0"},
        {"2.0.0", "10.0.0"},
    };
    for (auto [low, high] : rows) {
        // Both directions are checked, since a comparison could get one right and still contradict
        // itself in the other.
        EXPECT_TRUE(compare(v(low), v(high)) < 0) << low << " < " << high;
        EXPECT_TRUE(compare(v(high), v(low)) > 0) << high << " > " << low;
    }
    EXPECT_TRUE(compare(v("1.2.3+x.7"), v("1.2.3+x.7")) == 0);
}

// The message names the part being read when parsing stopped. "1" ends inside the major number
// because no dot has closed it yet. 18446744073709551616 is 2 to the 64th, one more than 64 bits
// hold.
TEST(Version, ParseErrorsNameThePart) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "empty string, expected a semver version"},
        {"1", "unexpected end of input while parsing major version number"},
        {"1.2", "unexpected end of input while parsing minor version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"V1.2.3", "unexpected character 'V' while parsing major version number"},
        {"1.x.3", "unexpected character 'x' while parsing minor version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2.3-a_b", "unexpected character '_' after pre-release identifier"},
        {"1;2.3", "unexpected character ';' after major version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (auto [text, error] : rows) {
        auto parsed = parse_version(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
    // Leading zeros are refused in a pre-release number but allowed in build metadata, and
    // `text()` must give them back unchanged.
    EXPECT_EQ(v("1.2.3-rc.1+build.007").text(), "1.2.3-rc.1+build.007");
}
