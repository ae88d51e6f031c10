// The proxy choice: the caller's, else the desktop's in libcurl's terms, else the environment's; and the
// proxy's credentials kept out of every text.
#include "updater/transport/Proxy.h"

#include "base/Text.h"
#include "updater/transport/HttpInternal.h"

#include <cstdlib>
#include <optional>

namespace quorbel::updater::http {

namespace {

std::optional<std::string> environment(const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        if (const char* value = std::getenv(name); value && *value)
            return std::string(value);
    }
    return std::nullopt;
}

bool supported_proxy_scheme(std::string_view proxy) {
    auto end = proxy.find("://");
    if (end == std::string_view::npos)
        return false;
    auto scheme = ascii_lowercase(proxy.substr(0, end));
    return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
           scheme == "socks5" || scheme == "socks5h";
}

// libcurl's scheme for a proxy scheme that the desktop gives; none when libcurl cannot use it. GIO hands a
// SOCKS5 proxy the host name and lets it resolve the address, which is libcurl's socks5h.
std::optional<std::string_view> curl_proxy_scheme(std::string_view scheme) {
    static constexpr std::pair<std::string_view, std::string_view> schemes[] = {
        {"http", "http"},       {"https", "https"},     {"socks", "socks5h"}, {"socks5", "socks5h"},
        {"socks5h", "socks5h"}, {"socks4a", "socks4a"}, {"socks4", "socks4"},
    };
    for (auto [given, curl] : schemes) {
        if (scheme == given)
            return curl;
    }
    return std::nullopt;
}

// The desktop's proxies in libcurl's terms, in order; "direct://" is the empty proxy.
std::vector<Proxy> desktop_proxies(const std::vector<std::string>& given) {
    std::vector<Proxy> proxies;
    for (const auto& proxy : given) {
        if (equals_ignoring_ascii_case(proxy, "direct://")) {
            proxies.push_back({});
            continue;
        }
        auto end = proxy.find("://");
        auto scheme = end == std::string::npos ? std::nullopt
                                               : curl_proxy_scheme(ascii_lowercase(proxy.substr(0, end)));
        if (scheme)
            proxies.push_back({std::string(*scheme) + proxy.substr(end), ""});
    }
    return proxies;
}

} // namespace

tl::expected<std::vector<Proxy>, HttpError> choose_proxies(const HttpRequest& request) {
    if (request.route.proxy) {
        if (!supported_proxy_scheme(*request.route.proxy))
            return tl::unexpected(error(HttpFailure::Builder, request.url, "unsupported proxy scheme"));
        return std::vector<Proxy>{{*request.route.proxy, ""}};
    }
    if (request.route.proxies_for) {
        if (auto given = request.route.proxies_for(request.url); !given.empty()) {
            auto proxies = desktop_proxies(given);
            if (proxies.empty())
                return tl::unexpected(error(HttpFailure::Request, request.url,
                                            "none of the desktop's proxies is of a kind libcurl can use"));
            return proxies;
        }
    }
    // The environment's proxies, read here so that every variable works in either case.
    bool secure = request.url.starts_with("https:");
    auto chosen =
        secure ? environment("HTTPS_PROXY", "https_proxy") : environment("HTTP_PROXY", "http_proxy");
    if (!chosen)
        chosen = environment("ALL_PROXY", "all_proxy");
    return std::vector<Proxy>{{chosen.value_or(""), environment("NO_PROXY", "no_proxy").value_or("")}};
}

std::string without_credentials(std::string text, std::string_view proxy) {
    auto start = proxy.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    auto at = proxy.find('@', start);
    if (at == std::string_view::npos || proxy.find('/', start) < at)
        return text;
    auto credentials = std::string(proxy.substr(start, at + 1 - start));
    constexpr std::string_view hidden = "***@";
    for (auto found = text.find(credentials); found != std::string::npos;
         found = text.find(credentials, found + hidden.size()))
        text.replace(found, credentials.size(), hidden);
    return text;
}

} // namespace quorbel::updater::http
