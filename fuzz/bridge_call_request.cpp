// The call scheme's request parser: the input is split into path, content type, body and the three headers.
#include "bridge/Call.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Takes the next piece up to a NUL byte (the rest when there is none).
std::string_view piece(std::string_view& rest) {
    auto end = rest.find('\0');
    auto taken = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return taken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto path = piece(rest);
    auto type = piece(rest);
    auto callback = piece(rest);
    auto error = piece(rest);
    auto key = piece(rest);
    auto parsed = quorbel::parse_call_request(path, type, rest, callback, error, key);
    if (parsed)
        (void)quorbel::split_command_name(parsed->command);
    return 0;
}
