// The update settings of the configuration: what is read and what is refused.
#include "updater/check/Settings.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;
using nlohmann::json;

// Settings come back whole or as one error text. Keys the updater does not know, such as
// `unknown`, are passed over without an error, while a known key with a bad value refuses the
// whole configuration.
TEST(Settings, ReadsAndValidates) {
    auto good = parse_settings(json::parse(R"({"dialog": true, "endpoints": ["https://u.example/latest.json"],
        "pubkey": "a2V5", "unknown": 1, "windows": {"installMode": "quiet", "installerArgs": ["/S"]}})"));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->endpoints, std::vector<std::string>{"https://u.example/latest.json"});
    EXPECT_EQ(good->pubkey, "a2V5");
    EXPECT_FALSE(good->insecure_transport);
    EXPECT_FALSE(good->install_on_quit);        // off unless the configuration turns it on
    EXPECT_EQ(good->check_interval_hours, 24u); // a day unless the configuration says otherwise
    EXPECT_EQ(good->trusted_pubkeys(), std::vector<std::string>{"a2V5"});

    // There are no endpoints here and the settings are still accepted: only `pubkey` is required.
    // The trusted keys list the main key first, then the additional ones in the order of the
    // configuration.
    auto backup = parse_settings(json{{"pubkey", "a2V5"}, {"additionalPubkeys", {"Yg", "Yw"}}});
    ASSERT_TRUE(backup) << backup.error();
    EXPECT_EQ(backup->trusted_pubkeys(), (std::vector<std::string>{"a2V5", "Yg", "Yw"}));

    // Both spellings of the key set the same flag. The endpoint is plain `http`, so parsing
    // succeeds only if the flag is taken into account when the endpoints are checked; without it
    // the same kind of address is refused in the table below.
    for (const char* key : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
        auto insecure = parse_settings(
            json{{"endpoints", {"http://u.example/latest.json"}}, {"pubkey", "k"}, {key, true}});
        ASSERT_TRUE(insecure) << key << ": " << insecure.error();
        EXPECT_TRUE(insecure->insecure_transport);
    }

    auto on_quit = parse_settings(json{{"pubkey", "k"}, {"installOnQuit", true}});
    ASSERT_TRUE(on_quit) << on_quit.error();
    EXPECT_TRUE(on_quit->install_on_quit);

    // A configuration that does not name the manifest's signature takes a signed manifest only when it
    // verifies, and an unsigned one as it is.
    EXPECT_EQ(good->manifest_signature, SignatureRule::WhenPresent);
    // The words are matched with their exact case: `required` is read, while `Required` is refused
    // further down.
    const std::pair<const char*, SignatureRule> rules[] = {{"required", SignatureRule::Required},
                                                           {"whenPresent", SignatureRule::WhenPresent},
                                                           {"off", SignatureRule::Off}};
    for (auto [word, rule] : rules) {
        auto parsed = parse_settings(json{{"pubkey", "k"}, {"manifestSignature", word}});
        ASSERT_TRUE(parsed) << word << ": " << parsed.error();
        EXPECT_EQ(parsed->manifest_signature, rule) << word;
    }

    // Values are not converted to the type wanted: "yes" is no boolean and 5 is no string. A
    // `null` configuration is treated like one without fields, so it fails on the missing
    // `pubkey`. Setting the insecure flag to false is the same as leaving it out, and giving it
    // under both spellings at once is a duplicate, even when the two values agree.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"pubkey": "k", "installOnQuit": "yes"})", "invalid type: string \"yes\", expected a boolean"},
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
        {R"({"pubkey": "k", "additionalPubkeys": "k2"})", "invalid type: string \"k2\", expected a sequence"},
        {R"({"pubkey": "k", "additionalPubkeys": ["k2", 3]})",
         "invalid type: integer `3`, expected a string"},
        {R"({"pubkey": "k", "windows": {"installMode": "loud"}})",
         "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive`"},
        {R"({"pubkey": "k", "dangerousInsecureTransportProtocol": true,
             "dangerous-insecure-transport-protocol": true})",
         "duplicate field `dangerousInsecureTransportProtocol`"},
        {R"({"pubkey": "k", "manifestSignature": "Required"})",
         "unknown variant `Required`, expected one of `required`, `whenPresent`, `off`"},
        {R"({"pubkey": "k", "manifestSignature": true})", "invalid type: boolean `true`, expected a string"},
    };
    // The texts are compared whole, so rewording a message in the parser means changing its row
    // here too.
    for (auto [text, error] : rows) {
        auto parsed = parse_settings(json::parse(text));
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

// checkInterval: a whole number of hours, 0 for none; anything else is refused as every other bad value is.
TEST(Settings, CheckIntervalIsAWholeNumberOfHours) {
    // 4294967295 is the largest value of 32 bits and still has to be read exactly; there is no
    // lower limit on how long an interval may be.
    const std::pair<const char*, uint32_t> read[] = {
        {"0", 0}, {"1", 1}, {"24", 24}, {"168", 168}, {"4294967295", 4294967295u},
    };
    for (auto [value, hours] : read) {
        // The value is pasted into the JSON as raw text, so the parser sees it as a user would
        // have typed it. That keeps `24.0` a floating-point number and lets the quoted "24" arrive
        // as a string.
        auto parsed =
            parse_settings(json::parse(std::string(R"({"pubkey": "k", "checkInterval": )") + value + "}"));
        ASSERT_TRUE(parsed) << value << ": " << parsed.error();
        EXPECT_EQ(parsed->check_interval_hours, hours) << value;
    }
    // 4294967296 is one past 32 bits; cut down to fit, it would become 0 and turn the checks off
    // without a word. `24.0` is refused for its type although its value is whole. An explicit
    // `null` is refused as well, unlike a key left out, which gives 24.
    const std::pair<const char*, const char*> refused[] = {
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"24.0", "invalid type: floating point `24.0`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {R"("24")", "invalid type: string \"24\", expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"null", "invalid type: unit value, expected u32"},
    };
    for (auto [value, error] : refused) {
        auto parsed =
            parse_settings(json::parse(std::string(R"({"pubkey": "k", "checkInterval": )") + value + "}"));
        // Stops at a value that was wrongly accepted, since there would be no error text to
        // compare.
        ASSERT_FALSE(parsed) << value;
        EXPECT_EQ(parsed.error(), error) << value;
    }
}
