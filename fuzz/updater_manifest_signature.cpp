// The manifest's signature member found by walking an endpoint's bytes: whatever it finds, the bytes it hands
// to the verifier hold the same member, last and empty; on a document the JSON reader takes, it finds what
// the reader sees.
#include "base/Text.h"
#include "updater/check/SignedManifest.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

using namespace quorbel::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto member = split_manifest_signature(body);
    if (member && *member) {
        const auto& signed_bytes = (*member)->signed_bytes;
        if (signed_bytes.size() >= body.size() || signed_bytes.find("[]") == std::string::npos)
            std::abort();
        auto again = split_manifest_signature(signed_bytes);
        if (again || again.error().text() != "the manifest's `manifestSignature` holds no signature")
            std::abort();
    }
    // The check walks only bytes its JSON reader has taken, within the depth it allows.
    if (quorbel::nests_deeper_than(body, 64))
        return 0;
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded())
        return 0;
    bool has_member = document.is_object() && document.contains(manifest_signature_member);
    if (member && !*member && has_member)
        std::abort();
    if (member && *member) {
        if (!has_member)
            std::abort();
        // Duplicate names leave the reader the last one, which is the member found.
        const auto& value = document[std::string(manifest_signature_member)];
        if (!value.is_array() || value.size() != (*member)->signatures.size())
            std::abort();
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_string() || value[i].get<std::string>() != (*member)->signatures[i])
                std::abort();
        }
    }
    return 0;
}
