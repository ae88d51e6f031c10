// The ways to the update server that the HTTP client tries: the caller's proxy, the desktop's or the
// environment's.
#pragma once

#include "updater/transport/Http.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater::http {

// One way to the server: a proxy in libcurl's terms (empty: none) and the hosts that libcurl reaches without
// it.
struct Proxy {
    std::string proxy;
    std::string no_proxy;
};

// The proxies to try in order: the caller's, else the desktop's, else the environment's (which libcurl
// applies host by host, with NO_PROXY).
tl::expected<std::vector<Proxy>, HttpError> choose_proxies(const HttpRequest& request);

// `text` without the proxy's user name and password, which no error text or log line may show.
std::string without_credentials(std::string text, std::string_view proxy);

} // namespace quorbel::updater::http
