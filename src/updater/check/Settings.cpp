// The configuration's updater section, read once at start.
#include "updater/check/Settings.h"

#include "base/Json.h"
#include "updater/check/Url.h"

#include <optional>

namespace quorbel::updater {

using nlohmann::json;

namespace {

// The Windows installer options: read, checked, and of no use on this platform.
Result<> check_windows_options(const json& value) {
    // A null never gets here from parse_settings, which treats it like an absent section. Unknown
    // keys inside the section are passed over without an error.
    if (!value.is_object())
        return failure(invalid_type(value, "struct WindowsConfig"));
    for (const auto& [key, member] : value.items()) {
        if (key == "installMode") {
            if (!member.is_string())
                return failure(invalid_type(member, "a string"));
            auto mode = member.get<std::string>();
            // The match is exact, case included: "Quiet" is refused.
            if (mode != "basicUi" && mode != "quiet" && mode != "passive")
                return failure("unknown variant `" + mode +
                               "`, expected one of `basicUi`, `quiet`, `passive`");
        } else if (key == "installerArgs") {
            if (!member.is_array())
                return failure(invalid_type(member, "a sequence"));
            for (const auto& arg : member) {
                if (!arg.is_string())
                    return failure(invalid_type(arg, "a string"));
            }
        }
    }
    return {};
}

} // namespace

// Returns a new list with the main key first and the additional ones after it in their configured
// order. A key named twice stays in it twice.
std::vector<std::string> Settings::trusted_pubkeys() const {
    std::vector<std::string> keys{pubkey};
    keys.insert(keys.end(), additional_pubkeys.begin(), additional_pubkeys.end());
    return keys;
}

Result<Settings> parse_settings(const json& value) {
    // A null section gives the same error as an object without the key, not a type error.
    if (value.is_null())
        return failure("missing field `pubkey`");
    if (!value.is_object())
        return failure(invalid_type(value, "struct Config"));
    Settings settings;
    std::optional<std::string> pubkey;
    std::optional<std::string> insecure_key;
    // The members come sorted by key, as nlohmann's `json` stores them, so with several mistakes
    // the error reported first follows that order and not the order in the configuration. Keys
    // that match no branch are ignored.
    for (const auto& [key, member] : value.items()) {
        if (key == "endpoints") {
            if (!member.is_array())
                return failure(invalid_type(member, "a sequence"));
            for (const auto& endpoint : member) {
                if (!endpoint.is_string())
                    return failure(invalid_type(endpoint, "a string"));
                const auto& text = endpoint.get_ref<const std::string&>();
                auto url = parse_absolute_url(text);
                if (!url)
                    return failure("invalid value: " + describe_json_value(endpoint) + ", expected " +
                                   url.error());
                // Keeps the text the URL parser returned, not the configured one; the https test
                // at the end reads this text. A single endpoint that cannot be parsed fails the
                // whole section.
                settings.endpoints.push_back(url->text);
            }
        } else if (key == "pubkey") {
            if (!member.is_string())
                return failure(invalid_type(member, "a string"));
            pubkey = member.get<std::string>();
        } else if (key == "additionalPubkeys") {
            if (!member.is_array())
                return failure(invalid_type(member, "a sequence"));
            for (const auto& extra : member) {
                if (!extra.is_string())
                    return failure(invalid_type(extra, "a string"));
                settings.additional_pubkeys.push_back(extra.get<std::string>());
            }
        } else if (key == "dangerousInsecureTransportProtocol" ||
                   key == "dangerous-insecure-transport-protocol") {
            // Either spelling names the same setting; both at once is a duplicate.
            if (insecure_key)
                return failure("duplicate field `dangerousInsecureTransportProtocol`");
            // Marks the setting as seen; only its presence is tested. A JSON object holds each key
            // once, so the two spellings of this setting are the one way a duplicate can arise
            // here.
            insecure_key = key;
            if (!member.is_boolean())
                return failure(invalid_type(member, "a boolean"));
            settings.insecure_transport = member.get<bool>();
        } else if (key == "installOnQuit") {
            if (!member.is_boolean())
                return failure(invalid_type(member, "a boolean"));
            settings.install_on_quit = member.get<bool>();
        } else if (key == "checkInterval") {
            // The decoder judges type and range, and TRY passes its error on as it is. Without
            // this key the default of `check_interval_hours` stays.
            settings.check_interval_hours = TRY(ArgDecoder<uint32_t>::decode(member));
        } else if (key == "manifestSignature") {
            if (!member.is_string())
                return failure(invalid_type(member, "a string"));
            const auto& rule = member.get_ref<const std::string&>();
            if (rule == "required")
                settings.manifest_signature = SignatureRule::Required;
            else if (rule == "whenPresent")
                settings.manifest_signature = SignatureRule::WhenPresent;
            else if (rule == "off")
                settings.manifest_signature = SignatureRule::Off;
            else
                return failure("unknown variant `" + rule +
                               "`, expected one of `required`, `whenPresent`, `off`");
        } else if (key == "windows") {
            // Null means the same as leaving the section out. The other members have no such
            // exception: a null `installOnQuit`, for one, is a type error. The options are only
            // checked, and nothing of them reaches `settings`.
            if (!member.is_null())
                TRY(check_windows_options(member));
        }
    }
    // Tested after the loop, so a wrong type or a bad endpoint elsewhere in the section is
    // reported before a missing key.
    if (!pubkey)
        return failure("missing field `pubkey`");
    settings.pubkey = std::move(*pubkey);
    if (!settings.insecure_transport) {
        for (const auto& endpoint : settings.endpoints) {
            if (!endpoint.starts_with("https:"))
                return failure("The configured updater endpoint must use a secure protocol like `https`.");
        }
    }
    return settings;
}

} // namespace quorbel::updater
