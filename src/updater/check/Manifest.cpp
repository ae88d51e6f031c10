// The manifest's two forms, read member by member in document order.
#include "updater/check/Manifest.h"

#include "base/Text.h"
#include "bridge/Json.h"
#include "updater/check/Url.h"

namespace quorbel::updater {

using nlohmann::ordered_json;

namespace {

// Descriptions of values use the plain JSON type; the texts are the same for ordered documents.
std::string wrong_type(const ordered_json& value, std::string_view expected) {
    return invalid_type(nlohmann::json(value), expected);
}

Result<std::optional<std::string>> optional_string(const ordered_json& value) {
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return failure(wrong_type(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

Result<std::string> url_value(const ordered_json& value) {
    if (!value.is_string())
        return failure(wrong_type(value, "a string"));
    auto url = parse_absolute_url(value.get_ref<const std::string&>());
    if (!url)
        return failure("invalid value: " + describe_json_value(nlohmann::json(value)) + ", expected " +
                       url.error());
    return url->text;
}

Result<PlatformEntry> read_entry(const ordered_json& value) {
    if (!value.is_object())
        return failure(wrong_type(value, "struct ReleaseManifestPlatform"));
    std::optional<std::string> url, signature;
    std::optional<uint64_t> unpacked_size;
    for (const auto& [key, member] : value.items()) {
        if (key == "url") {
            url = TRY(url_value(member));
        } else if (key == "signature") {
            if (!member.is_string())
                return failure(wrong_type(member, "a string"));
            signature = member.get<std::string>();
        } else if (key == "unpackedSize" && member.is_number_unsigned()) {
            unpacked_size = member.get<uint64_t>();
        }
    }
    if (!url)
        return failure("missing field `url`");
    if (!signature)
        return failure("missing field `signature`");
    return PlatformEntry{std::move(*url), std::move(*signature), unpacked_size};
}

Result<Version> read_version(const ordered_json& value) {
    if (!value.is_string())
        return failure(wrong_type(value, "a string"));
    std::string_view text = value.get_ref<const std::string&>();
    while (text.starts_with('v'))
        text.remove_prefix(1);
    return parse_version(text);
}

} // namespace

Result<Manifest> read_manifest(const ordered_json& document) {
    if (!document.is_object())
        return failure(wrong_type(document, "struct RemoteRelease"));
    Manifest manifest;
    bool has_version = false;
    std::optional<std::string> pub_date, url, signature;
    for (const auto& [key, member] : document.items()) {
        if (key == "version" || key == "name") {
            // "name" is another spelling of "version"; both at once is a duplicate.
            if (has_version)
                return failure("duplicate field `version`");
            manifest.version = TRY(read_version(member));
            has_version = true;
        } else if (key == "notes") {
            manifest.notes = TRY(optional_string(member));
        } else if (key == "pub_date") {
            pub_date = TRY(optional_string(member));
        } else if (key == "platforms") {
            if (member.is_null())
                continue;
            if (!member.is_object())
                return failure(wrong_type(member, "a map"));
            std::vector<std::pair<std::string, PlatformEntry>> entries;
            for (const auto& [name, entry] : member.items())
                entries.emplace_back(name, TRY(read_entry(entry)));
            manifest.platforms = std::move(entries);
        } else if (key == "url") {
            if (!member.is_null())
                url = TRY(url_value(member));
        } else if (key == "signature") {
            signature = TRY(optional_string(member));
        }
    }
    if (!has_version)
        return failure("missing field `version`");
    if (pub_date) {
        auto parsed = parse_rfc3339(*pub_date);
        if (!parsed)
            return failure("invalid value for `pub_date`: " + parsed.error());
        manifest.pub_date = *parsed;
    }
    if (!manifest.platforms) {
        if (!url)
            return failure("the `url` field was not set on the updater response");
        if (!signature)
            return failure("the `signature` field was not set on the updater response");
        manifest.dynamic = PlatformEntry{std::move(*url), std::move(*signature), std::nullopt};
    }
    return manifest;
}

tl::expected<ReceivedManifest, BodyFault> read_manifest_body(std::string_view body, unsigned depth_limit) {
    if (nests_deeper_than(body, depth_limit))
        return tl::unexpected(BodyFault::TooDeep);
    auto document = ordered_json::parse(body, nullptr, false);
    if (document.is_discarded())
        return tl::unexpected(BodyFault::NotJson);
    // One reader, two value types: what one of them takes, the other does too.
    return ReceivedManifest{read_manifest(document), nlohmann::json::parse(body)};
}

} // namespace quorbel::updater
