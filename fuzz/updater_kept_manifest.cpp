// The kept manifest's file as a start reads it from the data folder, where anything may stand: whatever
// reads is written back to the same text and reads again the same.
#include "updater/core/KeptManifest.h"

#include <cstdint>
#include <cstdlib>
#include <sodium.h>
#include <string_view>

using namespace quorbel::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (sodium_init() < 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto kept = parse_kept_manifest(text);
    if (!kept)
        return 0;
    auto again = parse_kept_manifest(kept_manifest_text(*kept));
    if (!again || *again != *kept)
        std::abort();
    return 0;
}
