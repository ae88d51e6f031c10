// The update manifest as the check reads it (its own reader, with the real nesting limit), and the copy and
// dump that the update record makes of it.
#include "updater/check/Check.h"
#include "updater/check/DateTime.h"
#include "updater/check/Manifest.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorbel::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Deeper or larger documents are refused unread; everything below the limit must be safe to copy and
    // dump.
    auto received = read_manifest_body(text, Limits{});
    if (!received)
        return 0;
    Offer offer;
    offer.raw = std::move(received->raw);
    if (received->manifest) {
        const auto& manifest = *received->manifest;
        offer.version = manifest.version;
        (void)manifest.version.text();
        if (manifest.pub_date)
            (void)format_rfc3339(*manifest.pub_date);
        if (!manifest.platforms && !manifest.dynamic)
            std::abort(); // a manifest is of one of the two forms
    }
    (void)update_record(offer, 1);
    return 0;
}
