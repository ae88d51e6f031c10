/*
 * Fills an endpoint template with the version, target and processor, and turns the result into an
 * absolute URL that libcurl has parsed and rebuilt. The check runs encode_version first, hands its
 * result to expand_endpoint, and passes the filled text to parse_absolute_url. Nothing is kept
 * between calls, and parse failures come back as error text.
 */
#include "updater/Url.h"

#include <curl/curl.h>
#include <memory>

namespace quorbel::updater {

namespace {

// Takes the text before the first colon as the scheme: a letter, then letters, digits, `+`, `-` or
// `.`. So `example.com/a:b` is refused at its slash.
bool has_scheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(text[0]))
        return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string from_curl_url(CURLUcode code) {
    switch (code) {
    case CURLUE_BAD_SCHEME:
        return "relative URL without a base";
    case CURLUE_NO_HOST:
        return "empty host";
    case CURLUE_BAD_PORT_NUMBER:
        return "invalid port number";
    case CURLUE_BAD_IPV6:
        return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME:
        return "invalid domain character";
    default:
        return curl_url_strerror(code);
    }
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

} // namespace

Result<Url> parse_absolute_url(std::string_view text) {
    if (!has_scheme(text))
        return failure("relative URL without a base");
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        return failure("out of memory");
    // libcurl reads up to a terminating NUL, which a string_view need not have.
    std::string input(text);
    if (auto code = curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME))
        return failure(from_curl_url(code));
    char* normalised = nullptr;
    char* scheme = nullptr;
    if (auto code = curl_url_get(handle.get(), CURLUPART_URL, &normalised, 0))
        return failure(from_curl_url(code));
    // The strings from curl_url_get belong to the caller, so each is copied before curl_free.
    Url url{normalised, ""};
    curl_free(normalised);
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        url.scheme = scheme;
        curl_free(scheme);
    }
    for (auto& c : url.scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return url;
}

std::string encode_version(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Unsigned, because a negative char would index outside `hex`.
        auto b = static_cast<unsigned char>(c);
        // `1.2.0+5` becomes `1.2.0%2B5`; a `%` or a space passes through unchanged.
        if (b < 0x20 || b == 0x7F || b == '+' || b >= 0x80) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string expand_endpoint(std::string text, std::string_view version, std::string_view target,
                            std::string_view arch) {
    auto replace_all = [&text](std::string_view from, std::string_view to) {
        // Resumes after the inserted value, so a value containing its own placeholder cannot loop
        // forever.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    // `%7B%7B` and `%7D%7D` are percent-encoded double braces; only upper-case hex digits match.
    replace_all("%7B%7Bcurrent_version%7D%7D", version);
    replace_all("%7B%7Btarget%7D%7D", target);
    replace_all("%7B%7Barch%7D%7D", arch);
    replace_all("{{current_version}}", version);
    replace_all("{{target}}", target);
    replace_all("{{arch}}", arch);
    return text;
}

} // namespace quorbel::updater
