// The manifest's two forms, read member by member in document order.
#include "updater/check/Manifest.h"

#include "base/Json.h"
#include "base/Text.h"
#include "updater/check/SignedManifest.h"
#include "updater/check/Url.h"

#include <vector>

namespace quorbel::updater {

// The result is never empty, and the entry's own signature comes first. The readers below cut
// `more_signatures` to one less than max_signatures, so what they produce gives 8 at most.
std::vector<std::string> Artifact::signatures() const {
    std::vector<std::string> all{signature};
    all.insert(all.end(), more_signatures.begin(), more_signatures.end());
    return all;
}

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

// All or nothing: one element that is not a string discards the whole list. There is no cap here,
// so the callers cut the result.
std::vector<std::string> more_signatures_of(const ordered_json& value) {
    std::vector<std::string> signatures;
    if (!value.is_array())
        return signatures;
    for (const auto& signature : value) {
        if (!signature.is_string())
            return {};
        signatures.push_back(signature.get<std::string>());
    }
    return signatures;
}

// Nothing here returns an error: an entry that cannot be read is skipped and the loop goes on, so
// a bad delta never fails the platform entry around it.
std::vector<std::pair<std::string, Artifact>> deltas_of(const ordered_json& value) {
    std::vector<std::pair<std::string, Artifact>> deltas;
    if (!value.is_object())
        return deltas;
    for (const auto& [from, offer] : value.items()) {
        // Counts accepted deltas only, so skipped entries do not use up places.
        if (deltas.size() == max_deltas)
            break;
        if (!offer.is_object())
            continue;
        auto url = offer.find("url");
        auto signature = offer.find("signature");
        if (url == offer.end() || signature == offer.end() || !signature->is_string())
            continue;
        auto address = url_value(*url);
        if (!address)
            continue;
        Artifact delta{std::move(*address), signature->get<std::string>(), {}, std::nullopt};
        if (auto more = offer.find("signatures"); more != offer.end())
            delta.more_signatures = more_signatures_of(*more);
        // One place is left for `signature` itself: ten extra strings become 7, making 8 in all.
        if (delta.more_signatures.size() >= max_signatures)
            delta.more_signatures.resize(max_signatures - 1);
        // The JSON parser stores a whole non-negative number as unsigned, so -1, 5.5 and "5" all
        // leave the size unset.
        if (auto size = offer.find("size"); size != offer.end() && size->is_number_unsigned())
            delta.size = size->get<uint64_t>();
        deltas.emplace_back(from, std::move(delta));
    }
    return deltas;
}

// Strict about `url` and `signature`, where a bad value fails the entry, and lenient about the
// other members. Whether the two required ones exist can only be told after the loop, so a bad
// value anywhere is reported before a missing one.
Result<PlatformEntry> read_entry(const ordered_json& value) {
    if (!value.is_object())
        return failure(wrong_type(value, "struct ReleaseManifestPlatform"));
    std::optional<std::string> url, signature;
    std::optional<uint64_t> unpacked_size, size;
    std::vector<std::string> more_signatures;
    std::vector<std::pair<std::string, Artifact>> deltas;
    for (const auto& [key, member] : value.items()) {
        if (key == "url") {
            url = TRY(url_value(member));
        } else if (key == "signature") {
            if (!member.is_string())
                return failure(wrong_type(member, "a string"));
            signature = member.get<std::string>();
        } else if (key == "unpackedSize" && member.is_number_unsigned()) {
            unpacked_size = member.get<uint64_t>();
        } else if (key == "size" && member.is_number_unsigned()) {
            size = member.get<uint64_t>();
        } else if (key == "signatures") {
            more_signatures = more_signatures_of(member);
        } else if (key == "deltas") {
            deltas = deltas_of(member);
        }
    }
    if (!url)
        return failure("missing field `url`");
    if (!signature)
        return failure("missing field `signature`");
    if (more_signatures.size() >= max_signatures)
        more_signatures.resize(max_signatures - 1);
    return PlatformEntry{Artifact{std::move(*url), std::move(*signature), std::move(more_signatures), size},
                         unpacked_size, std::move(deltas)};
}

// The limit counts the bytes as received, leading `v`s included, and is applied before the version
// parser sees the text. All leading `v`s go, so `v1.2.3` and `vv1.2.3` both reach it as 1.2.3.
Result<Version> read_version(const ordered_json& value, std::size_t limit) {
    if (!value.is_string())
        return failure(wrong_type(value, "a string"));
    std::string_view text = value.get_ref<const std::string&>();
    if (text.size() > limit)
        return failure("the manifest's version is longer than " + size_text(limit));
    while (text.starts_with('v'))
        text.remove_prefix(1);
    return parse_version(text);
}

// Unlike with deltas, one bad entry fails the whole list. read_manifest keeps that failure as the
// member's value instead of returning it, so the rest of the manifest is still read.
Result<std::vector<Withdrawal>> read_withdrawn(const ordered_json& value, const Limits& limits) {
    if (!value.is_array())
        return failure("the manifest's `withdrawn` is not an array");
    if (value.size() > max_withdrawals)
        return failure("the manifest's `withdrawn` lists more than " + std::to_string(max_withdrawals) +
                       " releases");
    std::vector<Withdrawal> withdrawals;
    for (const auto& item : value) {
        if (!item.is_object())
            return failure("an entry of the manifest's `withdrawn` is not an object");
        auto version = item.find("version");
        auto to = item.find("to");
        auto platforms = item.find("platforms");
        if (version == item.end() || to == item.end() || platforms == item.end() || !platforms->is_object())
            return failure("an entry of the manifest's `withdrawn` lacks `version`, `to` or `platforms`");
        Withdrawal withdrawal;
        withdrawal.version = TRY(read_version(*version, limits.version_bytes));
        withdrawal.to = TRY(read_version(*to, limits.version_bytes));
        // A missing reason and a null one both become an empty text; any other value that is not a
        // string fails the list.
        if (auto reason = item.find("reason"); reason != item.end())
            withdrawal.reason = TRY(optional_string(*reason)).value_or("");
        // Shown in a question: a few sentences at most.
        if (withdrawal.reason.size() > max_withdrawal_reason_bytes)
            return failure("the reason of an entry of the manifest's `withdrawn` is longer than " +
                           size_text(max_withdrawal_reason_bytes));
        for (const auto& [name, entry] : platforms->items())
            withdrawal.platforms.emplace_back(name, TRY(read_entry(entry)));
        withdrawals.push_back(std::move(withdrawal));
    }
    return withdrawals;
}

} // namespace

// Makes one pass over the members and settles afterwards what depends on several of them. Members
// read through TRY fail the manifest at once; `rollout`, `sequence`, `expires` and `withdrawn` are
// stored as results, errors included, for the user of the manifest to judge.
Result<Manifest> read_manifest(const ordered_json& document, const Limits& limits) {
    if (!document.is_object())
        return failure(wrong_type(document, "struct RemoteRelease"));
    Manifest manifest;
    // `manifest.version` is not optional, so this flag tells whether it was read; it also catches
    // `version` and `name` in one document.
    bool has_version = false;
    std::optional<std::string> pub_date, url, signature;
    for (const auto& [key, member] : document.items()) {
        if (key == "version" || key == "name") {
            // "name" is another spelling of "version"; both at once is a duplicate.
            if (has_version)
                return failure("duplicate field `version`");
            manifest.version = TRY(read_version(member, limits.version_bytes));
            has_version = true;
        } else if (key == "notes") {
            manifest.notes = TRY(optional_string(member));
        } else if (key == "pub_date") {
            pub_date = TRY(optional_string(member));
        } else if (key == "platforms") {
            // A null `platforms` counts as absent and leads to the dynamic form. An empty object
            // does not: it sets an empty list, which makes the manifest static with no entries.
            if (member.is_null())
                continue;
            if (!member.is_object())
                return failure(wrong_type(member, "a map"));
            std::vector<std::pair<std::string, PlatformEntry>> entries;
            for (const auto& [name, entry] : member.items())
                entries.emplace_back(name, TRY(read_entry(entry)));
            manifest.platforms = std::move(entries);
        } else if (key == "url") {
            // Checked even when `platforms` is present, so a malformed top-level `url` fails a
            // static manifest as well.
            if (!member.is_null())
                url = TRY(url_value(member));
        } else if (key == "signature") {
            signature = TRY(optional_string(member));
        } else if (key == "critical") {
            // The type test comes first because get<bool>() throws on a value of another type; the
            // string "true" or the number 1 reads as not critical.
            manifest.critical = member.is_boolean() && member.get<bool>();
        } else if (key == "rollout") {
            manifest.rollout = read_rollout(member);
        } else if (key == "sequence") {
            manifest.sequence = read_manifest_sequence(member);
        } else if (key == "expires") {
            manifest.expires = read_manifest_expiry(member);
        } else if (key == "withdrawn") {
            manifest.withdrawn = read_withdrawn(member, limits);
        }
    }
    if (!has_version)
        return failure("missing field `version`");
    // Parsed after the loop, so faults in other members and a missing version are reported before
    // a bad date. A null date is the same as none.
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
        manifest.dynamic = PlatformEntry{
            Artifact{std::move(*url), std::move(*signature), {}, std::nullopt}, std::nullopt, {}};
    }
    return manifest;
}

// Counts by watching where a value may begin, without building a tree. For {"a":[1,2],"b":{}} it
// counts the outer object, the array, 1, 2 and the inner object, 5 in all; the keys are passed
// over because no value is expected where they stand.
std::size_t count_json_values(std::string_view text) {
    std::vector<char> open; // the brackets of the arrays and objects around the current byte
    std::size_t values = 0;
    bool value_next = true; // at the start, after "[", ":" and an array's ","
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        // "]" right after "[" closes an empty array.
        if (value_next && c != ']')
            ++values;
        // Cleared at a value's first byte, so the further digits of 123 or letters of true are not
        // counted again.
        value_next = false;
        if (c == '"') {
            // Runs to the closing quote, so brackets, colons and commas inside a string have no
            // effect. A backslash skips the byte after it too, so an escaped quote does not end
            // the string.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                i += text[i] == '\\';
        } else if (c == '[' || c == '{') {
            open.push_back(c);
            value_next = c == '[';
        } else if ((c == ']' || c == '}') && !open.empty()) {
            // The emptiness test above matters for text that is not JSON: popping an empty vector
            // on a stray closing bracket would be undefined.
            open.pop_back();
        } else if (c == ':') {
            value_next = true;
        } else if (c == ',') {
            // In an array a comma leads to another element, in an object to a key.
            value_next = !open.empty() && open.back() == '[';
        }
    }
    return values;
}

// The result has two layers. The outer error means that the body was refused or is not JSON; a
// body that is JSON but no valid manifest still comes back as a ReceivedManifest, with the reason
// inside and a null `raw`.
tl::expected<ReceivedManifest, BodyFault> read_manifest_body(std::string_view body, const Limits& limits) {
    if (nests_deeper_than(body, limits.manifest_depth))
        return tl::unexpected(BodyFault::TooDeep);
    if (count_json_values(body) > limits.manifest_values)
        return tl::unexpected(BodyFault::TooManyValues);
    // The document goes before the second parse: a long text costs its parser several times its length.
    auto manifest = [&]() -> tl::expected<Result<Manifest>, BodyFault> {
        auto document = ordered_json::parse(body, nullptr, false);
        if (document.is_discarded())
            return tl::unexpected(BodyFault::NotJson);
        // in_place stores the inner result as the value whether it failed or not, so a faulty
        // manifest is not taken for a body fault.
        return tl::expected<Result<Manifest>, BodyFault>(tl::in_place, read_manifest(document, limits));
    }();
    if (!manifest)
        return tl::unexpected(manifest.error());
    // One reader, two value types: what one of them takes, the other does too. A body that is no manifest is
    // not needed as received.
    auto raw = *manifest ? nlohmann::json::parse(body) : nlohmann::json();
    return ReceivedManifest{std::move(*manifest), std::move(raw)};
}

} // namespace quorbel::updater
