// The update manifest as the check reads it: the nesting limit, the JSON reader, the manifest's
// interpretation, and the copy and dump that the update record makes of it.
#include "updater/DateTime.h"
#include "updater/Manifest.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

using namespace quorbel::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The check refuses deeper documents unread; everything below the limit must be safe to copy and dump.
    if (nesting_depth(text) > 64)
        return 0;
    auto document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (document.is_discarded())
        return 0;
    auto manifest = read_manifest(document);
    auto raw = nlohmann::json::parse(text, nullptr, false);
    if (raw.is_discarded())
        std::abort(); // one reader, two value types: they must agree on what is JSON
    nlohmann::ordered_json record;
    record["rawJson"] = nlohmann::ordered_json(raw);
    (void)record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (manifest) {
        (void)manifest->version.text();
        if (manifest->pub_date)
            (void)format_rfc3339(*manifest->pub_date);
        if (!manifest->platforms && !manifest->dynamic)
            std::abort(); // a manifest is of one of the two forms
    }
    return 0;
}
