// Version order, RFC 3339 dates and the update settings: the pure rules under the check.
#include "updater/DateTime.h"
#include "updater/Libcurl.h"
#include "updater/SemVer.h"
#include "updater/Settings.h"
#include "updater/Url.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;
using nlohmann::json;

namespace {

// Runs the version, date, settings and URL parsers over tables that pair an input with its exact
// result or error text. The parsers return a value or an error, so the loops test which one they
// got before reading it. Version order goes through v, which records a failure for text that does
// not parse and returns a default Version, so the remaining rows still run. The URL case compares
// its results with libcurl's own.
Version v(std::string_view text) {
    auto parsed = parse_version(text);
    // The message is built on failure alone, so error() is not read from a version that parsed.
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed.value_or(Version{});
}

} // namespace

// SemVer ignores build metadata when ranking; compare does not. A version with metadata ranks
// above the same one without, but a pre-release decides first, so 1.0.0-rc+zzz stays below 1.0.0.
// Numeric identifiers in the metadata rank below text and compare by value, so 2 comes before 10;
// equal values go by length, which gives the order 0, 00, 1, 01.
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
        // Both directions are checked, so a compare that gives the same answer whichever way round
        // it is called fails.
        EXPECT_TRUE(compare(v(low), v(high)) < 0) << low << " < " << high;
        EXPECT_TRUE(compare(v(high), v(low)) > 0) << high << " > " << low;
    }
    EXPECT_TRUE(compare(v("1.2.3+x.7"), v("1.2.3+x.7")) == 0);
}

TEST(Version, ParseErrorsNameThePart) {
    // The part named is the one being read when the text went wrong: "1.2" ends inside the minor
    // number, "1.2." where the patch number should start. The last row is 2^64, one more than a
    // uint64_t holds.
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
        // ASSERT ends the test here, since error() must not be read from a result that holds a
        // value.
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
    // Build metadata may have leading zeros, unlike the pre-release in 1.2.3-01, and text() has to
    // keep them.
    EXPECT_EQ(v("1.2.3-rc.1+build.007").text(), "1.2.3-rc.1+build.007");
}

TEST(DateTime, ParsesAndWritesBackWithItsOffset) {
    // Fractions lose their trailing zeros and keep nine digits at most; a zero offset is written
    // as Z, even from -00:00. A leap second becomes the last nanosecond of second 59. It is judged
    // in UTC: 00:59:60 at +01:00 on 1 January 2017 is 23:59:60 on 31 December 2016, so it is
    // accepted.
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
        EXPECT_EQ(format_rfc3339(*parsed).value_or("<failed>"), written) << text;
    }
}

TEST(DateTime, RejectsWhatIsNotRfc3339) {
    // Second 60 is refused on 30 December, which does not end a month, while the table above
    // accepts it on the 31st. 2023 is not a leap year, so its February stops at 28.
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
    // RFC 3339 gives the year four digits, so 10000 cannot be written and formatting returns an
    // error.
    EXPECT_EQ(format_rfc3339(DateTime{.year = 10000}).error(), "Failed to format date");
}

TEST(Settings, ReadsAndValidates) {
    // The field named unknown must be passed over, not refused.
    auto good = parse_settings(json::parse(R"({"dialog": true, "endpoints": ["https://u.example/latest.json"],
        "pubkey": "a2V5", "unknown": 1, "windows": {"installMode": "quiet", "installerArgs": ["/S"]}})"));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->endpoints, std::vector<std::string>{"https://u.example/latest.json"});
    EXPECT_EQ(good->pubkey, "a2V5");
    EXPECT_FALSE(good->insecure_transport);

    // Both spellings of the flag are read, and with it set an http endpoint is accepted that the
    // rows below refuse.
    for (const char* key : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
        auto insecure = parse_settings(
            json{{"endpoints", {"http://u.example/latest.json"}}, {"pubkey", "k"}, {key, true}});
        ASSERT_TRUE(insecure) << key << ": " << insecure.error();
        EXPECT_TRUE(insecure->insecure_transport);
    }

    // null reads like an object without fields, so it reports the missing pubkey. The two
    // spellings of the flag count as one field, so giving both is a duplicate even when the values
    // agree.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"endpoints": ["https://u.example/"]})", "missing field `pubkey`"},
        {"null", "missing field `pubkey`"},
        {R"({"endpoints": ["http://u.example/"], "pubkey": "k"})",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"endpoints": ["ftp://u.example/"], "pubkey": "k", "dangerousInsecureTransportProtocol": false})",
         "The configured updater endpoint must use a secure protocol like `https`."},
        {R"({"endpoints": ["/latest.json"], "pubkey": "k"})",
         "invalid value: string \"/latest.json\", expected relative URL without a base"},
        {R"({"endpoints": "https://u.example/", "pubkey": "k"})",
         "invalid type: string \"https://u.example/\", expected a sequence"},
        {R"({"pubkey": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"pubkey": "k", "windows": {"installMode": "loud"}})",
         "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive`"},
        {R"({"pubkey": "k", "dangerousInsecureTransportProtocol": true,
             "dangerous-insecure-transport-protocol": true})",
         "duplicate field `dangerousInsecureTransportProtocol`"},
    };
    for (auto [text, error] : rows) {
        auto parsed = parse_settings(json::parse(text));
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

// The URLs read without libcurl must read as libcurl reads them; all others are left to it.
TEST(Url, PlainFormsReadWithoutTheLibraryReadAsTheLibraryReadsThem) {
    // Has libcurl parse the text and write it out again. CURLU_NON_SUPPORT_SCHEME keeps a scheme
    // that libcurl cannot transfer from being a reason to refuse.
    auto by_libcurl = [](const std::string& text) -> std::string {
        CURLU* handle = libcurl::url();
        char* normalised = nullptr;
        std::string out = "(refused)";
        if (libcurl::url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            libcurl::url_get(handle, CURLUPART_URL, &normalised, 0) == CURLUE_OK)
            out = normalised;
        // out already has its own copy, so the string libcurl allocated can be released here.
        libcurl::free(normalised);
        libcurl::url_cleanup(handle);
        return out;
    };
    // The flag says whether plain_web_url answers by itself; false means the text is left to
    // libcurl, not that it is invalid. Limits are tested on both sides: a host label of 63
    // characters is read and one of 64 is not, port 65535 is read and 65536 is not.
    const std::pair<std::string, bool> rows[] = {
        {"https://updates.example.com/latest.json", true},
        {"https://u.example/", true},
        {"http://u.example:8080/a/b-c_d~e.f/", true},
        {"https://a-b.c9.example:65535/x", true},
        {"https://" + std::string(63, 'a') + ".example/x", true},
        {"https://" + std::string(64, 'a') + ".example/x", false},
        {"https://u.example", false},       // no path: the reader adds one
        {"https://u.example:443/x", false}, // the scheme's own port
        {"http://u.example:80/x", false},
        {"https://u.example:08080/x", false},
        {"https://u.example:65536/x", false},
        {"https://u.example:/x", false},
        {"https://U.example/x", false}, // case
        {"HTTPS://u.example/x", false},
        {"https://127.0.0.1:8443/x", false}, // numeric hosts
        {"https://127.1/x", false},
        {"https://u..example/x", false},
        {"https://.u.example/x", false},
        {"https://u.example./x", false},
        {"https://-u.example/x", false},
        {"https://user@u.example/x", false},
        {"https://u.example/a/../b", false}, // dot segments
        {"https://u.example/a/./b", false},
        {"https://u.example/a/..", false},
        {"https://u.example//b", false},
        {"https://u.example/a%20b", false}, // escapes, spaces, braces, queries, fragments
        {"https://u.example/a b", false},
        {"https://u.example/{{target}}/latest.json", false},
        {"https://u.example/x?a=1", false},
        {"https://u.example/x#top", false},
        {"ftp://u.example/x", false},
    };
    for (const auto& [text, plain] : rows) {
        auto read = plain_web_url(text);
        EXPECT_EQ(read.has_value(), plain) << text;
        if (read) {
            EXPECT_EQ(read->text, by_libcurl(text)) << text;
            EXPECT_EQ(read->scheme, text.substr(0, text.find(':'))) << text;
        }
        // The whole reader gives the same answer either way.
        auto whole = parse_absolute_url(text);
        // Refusals have to agree too, which is why both sides use the same "(refused)" text.
        EXPECT_EQ(whole ? whole->text : "(refused)", by_libcurl(text)) << text;
    }
}
