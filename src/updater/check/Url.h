// Absolute URLs as the updater reads them (libcurl's URL API), with the URL reader's error texts.
#pragma once

#include "base/Result.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::updater {

struct Url {
    std::string text;   // normalised
    std::string scheme; // lower case
};

// "relative URL without a base", "empty host", "invalid port number", ...
Result<Url> parse_absolute_url(std::string_view);

// An http or https URL in a plain form that the URL reader keeps as it is, read without the reader: a name of
// lower-case labels, a port other than the scheme's own, a path of unreserved characters with nothing to
// resolve, no query. Anything else is nullopt, for the reader to decide.
std::optional<Url> plain_web_url(std::string_view);

// Percent-encodes controls, DEL, "+" and bytes from 0x80, as the version is written into endpoint URLs.
std::string encode_version(std::string_view);

// The endpoint's URL text (as the URL reader normalised it) with its placeholders replaced, in this order:
// %7B%7Bcurrent_version%7D%7D, %7B%7Btarget%7D%7D, %7B%7Barch%7D%7D, then {{current_version}}, {{target}} and
// {{arch}}. `version` is already encoded; target and arch are inserted as they are.
std::string expand_endpoint(std::string endpoint, std::string_view version, std::string_view target,
                            std::string_view arch);

} // namespace quorbel::updater
