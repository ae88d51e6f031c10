// Request headers: the checks and the default Accept header.
#include "updater/transport/Headers.h"

#include "base/HttpHeader.h"
#include "base/Text.h"

#include <algorithm>

namespace quorbel::updater {

namespace {

Result<> check_pair(const std::pair<std::string, std::string>& pair) {
    TRY(check_header_name(pair.first));
    TRY(check_header_value(pair.second));
    return {};
}

bool names(const std::pair<std::string, std::string>& header, std::string_view name) {
    return equals_ignoring_ascii_case(header.first, name);
}

} // namespace

// Gives the pairs back as they came, in order and with repeated names kept; the first bad pair
// fails the whole list.
Result<HeaderList> header_list(const HeaderList& pairs) {
    for (const auto& pair : pairs)
        TRY(check_pair(pair));
    return pairs;
}

// Names match without regard to case, the last value wins, and the first one's place and spelling
// stay: "Accept: a", "X: b", "accept: c" become "Accept: c", "X: b".
Result<HeaderList> merge_headers(const HeaderList& pairs) {
    HeaderList merged;
    for (const auto& pair : pairs) {
        TRY(check_pair(pair));
        auto existing = std::ranges::find_if(merged, [&](const auto& h) { return names(h, pair.first); });
        if (existing != merged.end())
            existing->second = pair.second;
        else
            merged.push_back(pair);
    }
    return merged;
}

// An Accept header in whatever case, even with an empty value, keeps the default out.
HeaderList with_default_accept(HeaderList headers, std::string_view type) {
    if (std::ranges::none_of(headers, [](const auto& h) { return names(h, "Accept"); }))
        headers.emplace_back("Accept", std::string(type));
    return headers;
}

} // namespace quorbel::updater
