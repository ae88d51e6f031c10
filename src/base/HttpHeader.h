// Checks of HTTP header names and values that the page and the configuration may give us.
#pragma once

#include "base/Result.h"

#include <string_view>

namespace quorbel {

// A token of RFC 9110; the error is "invalid HTTP header name".
Result<> check_header_name(std::string_view);
// No control characters but tab; the error is "failed to parse header value".
Result<> check_header_value(std::string_view);

} // namespace quorbel
