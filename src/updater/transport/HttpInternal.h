// What the HTTP client's parts share: its error texts and the setter of libcurl's options.
#pragma once

#include "updater/transport/Http.h"
#include "updater/transport/Libcurl.h"

#include <string>

namespace quorbel::updater::http {

// A failure of the kind, with the text the page sees for the URL and libcurl's words as its detail.
HttpError error(HttpFailure kind, const std::string& url, std::string detail = {});

bool set(CURL* c, CURLoption option, auto value) {
    return libcurl::easy_setopt(c, option, value) == CURLE_OK;
}

} // namespace quorbel::updater::http
