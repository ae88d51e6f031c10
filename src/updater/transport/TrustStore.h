// The certificates that the HTTP client trusts: the system store, and an extra file in test builds.
#pragma once

#include "updater/transport/Http.h"

#include <curl/curl.h>
#include <optional>
#include <string>

namespace quorbel::updater::http {

// The system store as a hashed folder is read one certificate at a time, when a chain needs it; loading the
// whole bundle file instead costs tens of milliseconds per connection. The extra file is read besides it.
struct TrustStore {
    const char* system_folder = nullptr;
    std::optional<std::string> blob; // the system store and the extra file in one, without the folder
};

tl::expected<TrustStore, HttpError> trust_store(const HttpRequest& request);

bool set_trust_options(CURL* c, const HttpRequest& request, TrustStore& store);

} // namespace quorbel::updater::http
