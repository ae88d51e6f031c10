// The call scheme's request parser: the input is split into path, content type, body and the three headers.
#include "FuzzInput.h"
#include "bridge/Call.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto path = quorbel::fuzz::next_field(rest);
    auto type = quorbel::fuzz::next_field(rest);
    auto callback = quorbel::fuzz::next_field(rest);
    auto error = quorbel::fuzz::next_field(rest);
    auto key = quorbel::fuzz::next_field(rest);
    auto parsed = quorbel::parse_call_request(path, type, rest, callback, error, key);
    if (parsed)
        (void)quorbel::split_command_name(parsed->command);
    return 0;
}
