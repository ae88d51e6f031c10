// The record of a kept download as a start reads it from the cache folder, where anything may stand: whatever
// reads is written back to the same text and reads again the same.
#include "updater/download/Part.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace quorbel::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = parse_part_record(text);
    if (!record)
        return 0;
    auto again = parse_part_record(part_record_text(*record));
    if (!again || *again != *record)
        std::abort();
    return 0;
}
