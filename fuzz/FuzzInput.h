// How the targets cut one fuzz input into several fields.
#pragma once

#include <string_view>

namespace quorbel::fuzz {

// Takes the next field up to a NUL byte (the rest when there is none) off the front of `rest`.
inline std::string_view next_field(std::string_view& rest) {
    auto end = rest.find('\0');
    auto field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return field;
}

} // namespace quorbel::fuzz
