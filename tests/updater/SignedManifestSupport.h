// Manifests signed as the release tool signs them, for the updater's tests: written with an empty
// "manifestSignature" as the last member, those exact bytes signed by the real minisign tool, the signatures
// put between the brackets and no other byte changed.
#pragma once

#include "UpdaterTestSupport.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorbel::testing {

// What a signature says of the manifest: by default "<app> manifest <sequence>" with the manifest's own
// sequence; `comment` replaces it.
struct ManifestSigning {
    std::vector<const MinisignKey*> keys;
    std::string app_name = "QuorBel";
    std::optional<std::string> comment;
};

// `manifest` (an object without the member) as latest.json with its signatures.
inline std::string signed_manifest(const nlohmann::ordered_json& manifest, const ManifestSigning& signing) {
    auto text = manifest.dump();
    text.pop_back(); // the closing brace
    text += std::string(manifest.empty() ? "" : ",") + "\"manifestSignature\":[]}";
    auto comment = signing.comment.value_or(signing.app_name + " manifest " +
                                            std::to_string(manifest.value("sequence", uint64_t(0))));
    std::string strings;
    for (const auto* key : signing.keys)
        strings +=
            (strings.empty() ? "\"" : ",\"") + key->sign(text, MinisignKey::Legacy::No, comment) + "\"";
    text.insert(text.size() - 2, strings);
    return text;
}

// A static manifest offering `version` for linux-x86_64, with the members a signed one carries.
inline nlohmann::ordered_json manifest_of(const std::string& version, uint64_t sequence,
                                          const std::string& expires = "2027-01-19T00:00:00Z") {
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-20T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", "https://dl.example/app-" + version + ".tar.gz"}, {"signature", "c2ln"}}}}},
            {"sequence", sequence},
            {"expires", expires}};
}

} // namespace quorbel::testing
