// Absolute URLs as the updater reads them (libcurl's URL API), with the URL reader's error texts.
#pragma once

#include "base/Result.h"

#include <string>
#include <string_view>

namespace quorbel::updater {

struct Url {
    std::string text;   // normalised
    std::string scheme; // lower case
};

// "relative URL without a base", "empty host", "invalid port number", ...
Result<Url> parse_absolute_url(std::string_view);

} // namespace quorbel::updater
