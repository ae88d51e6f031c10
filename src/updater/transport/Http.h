// The updater's HTTP client over libcurl: one GET per call, HTTP/1.1, at most 10 redirects, content
// compression only when asked for, the system's CA store, proxies from the caller, the desktop or the
// environment.
#pragma once

#include "base/Result.h"
#include "updater/transport/Headers.h"
#include "updater/transport/Limits.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel::updater {

inline constexpr std::string_view user_agent = "orvix-plugin-updater/2.7.1";

// The desktop's proxies for a URL, in the order to try them ("direct://" for none, "http://host:port",
// "socks5://user:password@host:port", ...); empty when the desktop has no answer. Unset: never asked.
using ProxyLookup = std::function<std::vector<std::string>(const std::string& url)>;

// How requests reach the update server: what the check used, the download that follows it uses too.
struct Route {
    HeaderList headers; // sent in order; a repeated name sends every value
    // The caller's proxy: that proxy alone, in place of the desktop's and the environment's.
    std::optional<std::string> proxy;
    // A PEM file trusted besides the system store (test builds and tests only).
    std::optional<std::string> extra_ca_file;
    // Receiving nothing for `limits.stall` fails a request ("the server sent nothing for ...").
    Limits limits;
    // Whether a redirect may lead from https to plain http (the insecure-transport setting).
    bool insecure_transport = false;
    // Asked when `proxy` is unset, before the environment's variables, which count only when it has no
    // answer. The proxies it gives are tried in order: the next one when the last could not be reached.
    ProxyLookup proxies_for = {};
};

struct HttpRequest {
    std::string url;
    Route route;
    std::optional<std::chrono::milliseconds> timeout;
    // Set from another thread to end the transfer at once (checked at least once a second, even while
    // waiting).
    const std::atomic<bool>* cancel = nullptr;
    // Not ended after this long, the request fails ("the request did not end within ..."); besides `timeout`,
    // which is the caller's and fails with the plain error text.
    std::optional<std::chrono::milliseconds> deadline = std::nullopt;
    // Receiving fewer bytes a second than `bytes_per_second`, on average over each `window` since the start,
    // fails the request. Zero: no minimum.
    struct MinimumRate {
        uint64_t bytes_per_second = 0;
        std::chrono::milliseconds window{0};
    } minimum_rate = {};
    // Whether the body may come compressed (gzip, and brotli when libcurl reads it); the handler then gets
    // the decoded bytes, so that every cap it keeps holds on what the body expands to. Off for an archive,
    // which is compressed already and whose bytes the signature covers as sent.
    enum class Compression { None, Accepted } compression = Compression::None;
};

// The Accept-Encoding value a request with accepted compression sends: "gzip", or "gzip, br" when this
// libcurl reads brotli.
std::string accepted_encodings();

// The one way a request is made: `url` over `route`, whose headers get "Accept: <accept>" unless they name
// an Accept header of their own.
HttpRequest request_over(const Route&, std::string url, std::string_view accept);

struct ResponseHead {
    long status = 0;
    std::optional<uint64_t> content_length; // as sent: of the encoded body when it came compressed
    // The validators of the final response, when it sent them as text a request can send back.
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool encoded = false; // it named a Content-Encoding other than identity
    // The server's word on when to ask again, as sent (cut at retry_after_limit bytes).
    std::optional<std::string> retry_after;
};

// Longer than any Retry-After that means something.
inline constexpr std::size_t retry_after_limit = 64;

enum class HttpFailure {
    Builder,  // the client could not be set up
    Request,  // no response arrived
    Redirect, // too many redirects
    Body,     // the response arrived but its body could not be read
    // A proxy answered 407: it wants credentials that the proxy's URL does not carry, or other ones.
    ProxyRefused,
    // A Content-Length that is not a number: http_get asks again with the header ignored, so a caller never
    // sees this kind.
    UnreadableLength,
};

struct HttpError {
    HttpFailure kind;
    std::string text;   // what the page sees
    std::string detail; // libcurl's own words, for diagnostics
};

class ResponseHandler {
  public:
    virtual ~ResponseHandler() = default;
    // The final response's status and headers, before any body byte; false: the body is not read.
    virtual bool on_head(const ResponseHead&) = 0;
    // A piece of the body as the network delivered it; false ends the transfer with a body error.
    virtual bool on_body(std::span<const uint8_t>) = 0;
};

tl::expected<ResponseHead, HttpError> http_get(const HttpRequest&, ResponseHandler&);

// A proxy URL as it may be shown: "host:port", without its scheme and without any user name or password.
std::string proxy_display_name(std::string_view proxy);

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string status_text(long status);

// Decimal u64 with an optional leading "+"; anything else is none.
std::optional<uint64_t> parse_content_length(std::string_view);

} // namespace quorbel::updater
