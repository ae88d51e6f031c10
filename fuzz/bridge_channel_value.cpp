// The channel value parser and the decimal reader behind the callback ids.
#include "base/Text.h"
#include "bridge/Call.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quorbel::parse_channel_text(text);
    (void)quorbel::parse_decimal<uint32_t>(text);
    (void)quorbel::printable_in_line(text);
    return 0;
}
