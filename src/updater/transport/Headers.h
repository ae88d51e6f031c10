// Request headers as the page gives them: each pair checked once, here, for the check and the download alike.
#pragma once

#include "base/Result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel::updater {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Checks each pair; repeated names are kept, so every value is sent.
Result<HeaderList> header_list(const HeaderList& pairs);

// Sets the pairs in order; a later name equal ignoring case replaces an earlier one.
Result<HeaderList> merge_headers(const HeaderList& pairs);

// The headers with "Accept: <type>" added unless they name an Accept header of their own.
HeaderList with_default_accept(HeaderList headers, std::string_view type);

} // namespace quorbel::updater
