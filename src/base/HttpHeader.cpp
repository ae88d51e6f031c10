/*
 * Both checks go byte by byte and fail at the first one not allowed; an empty name is refused, an
 * empty value passes.
 */
#include "base/HttpHeader.h"

namespace quorbel {

Result<> check_header_name(std::string_view name) {
    auto is_token = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    if (name.empty() || name.size() > 65535)
        return failure("invalid HTTP header name");
    for (char c : name) {
        if (!is_token(c))
            return failure("invalid HTTP header name");
    }
    return {};
}

Result<> check_header_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, byte 0xC3 would compare as -61 and be refused as a control
        // character; unsigned, it passes.
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F)
            return failure("failed to parse header value");
    }
    return {};
}

} // namespace quorbel
