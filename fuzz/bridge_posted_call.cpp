// The fallback path's posted-message parser, and the nesting scan that runs before it.
#include "base/Json.h"
#include "bridge/Call.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quorbel::nests_deeper_than(text, quorbel::max_json_depth);
    auto parsed = quorbel::parse_posted_call(text);
    if (parsed) {
        // What the bridge does with an accepted body: print it, as replies and events do.
        if (auto* json = std::get_if<nlohmann::json>(&parsed->body))
            (void)quorbel::json_text(*json);
    }
    return 0;
}
