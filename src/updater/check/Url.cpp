// Endpoint URLs through libcurl's URL API, with a reader of the plain forms that needs no library.
#include "updater/check/Url.h"

#include "base/Text.h"
#include "updater/transport/Libcurl.h"

#include <memory>

namespace quorbel::updater {

namespace {

// Turns an endpoint's text into a normalised URL with a lower-case scheme, and fills in its
// placeholders. parse_absolute_url first demands a scheme, then tries plain_web_url, which takes
// only text that needs no rewriting, and leaves the rest to libcurl. encode_version has to run on
// the version before expand_endpoint splices it into the URL text. The handle and strings that
// libcurl allocates are released within parse_absolute_url.
bool has_scheme(std::string_view text) {
    auto colon = text.find(':');
    // Refusing a colon at 0 also guarantees that text[0] exists. A host with a port, such as
    // `localhost:8080`, passes this function, since its host reads as a scheme.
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
    // Codes without a wording of their own get libcurl's message.
    default:
        return libcurl::url_strerror(code);
    }
}

struct UrlDeleter {
    void operator()(CURLU* url) const { libcurl::url_cleanup(url); }
};

// Four decimal numbers up to 255, without leading zeros, between three dots.
bool is_usual_ipv4(std::string_view host) {
    for (int number = 0; number < 4; ++number) {
        auto end = host.find('.');
        // The first three numbers need a dot after them and the fourth must have none: `1.2.3`
        // fails at its third number, `1.2.3.4.5` at its fourth.
        if ((number == 3) != (end == std::string_view::npos))
            return false;
        auto digits = host.substr(0, end);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255)
            return false;
        // On the last number `end` is npos and adding 1 would wrap to 0, so the whole rest is
        // removed instead.
        host.remove_prefix(number == 3 ? host.size() : end + 1);
    }
    return true;
}

} // namespace

std::optional<Url> plain_web_url(std::string_view text) {
    std::string_view scheme = text.starts_with("https://")  ? "https"
                              : text.starts_with("http://") ? "http"
                                                            : "";
    if (scheme.empty())
        return std::nullopt;
    auto rest = text.substr(scheme.size() + 3);
    auto slash = rest.find('/');
    // A URL without a slash after its host is not in normalised form, so it goes to the reader.
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto authority = rest.substr(0, slash), path = rest.substr(slash);
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };

    // A name of lower-case labels whose last one starts with a letter, or an IPv4 address in its usual form:
    // other numeric hosts have forms that the reader rewrites ("127.1", "127.000.0.1").
    auto colon = authority.find(':');
    auto host = authority.substr(0, colon);
    if (host.size() > 253)
        return std::nullopt;
    std::size_t label_start = 0;
    // Runs one step past the last character so that the end of the host closes its last label just
    // as a dot does. An IPv4 address skips the loop.
    for (std::size_t i = 0; !is_usual_ipv4(host) && i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            if (!lower_or_digit(host[i]) && host[i] != '-')
                return std::nullopt;
            continue;
        }
        // The empty-label test comes first because the others index into the label. It catches
        // `a..b`, a trailing dot and an empty host.
        if (i == label_start || i - label_start > 63 || host[label_start] == '-' || host[i - 1] == '-')
            return std::nullopt;
        if (i == host.size() && !(host[label_start] >= 'a' && host[label_start] <= 'z'))
            return std::nullopt;
        label_start = i + 1;
    }
    // A port other than the scheme's own, without leading zeros.
    if (colon != std::string_view::npos) {
        auto port = authority.substr(colon + 1);
        // Refusing a leading zero also rules out port 0, and five digits at most keep the sum
        // below far from overflow.
        if (port.empty() || port.size() > 5 || port[0] == '0')
            return std::nullopt;
        unsigned number = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number > 65535 || number == (scheme == "https" ? 443u : 80u))
            return std::nullopt;
    }
    // Segments of unreserved characters, none empty, "." or "..": nothing to resolve or to encode.
    for (std::size_t i = 1, start = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') {
            char c = path[i];
            // Braces, `%` and `?` are not in the set, so an endpoint with placeholders in its path
            // takes the libcurl route.
            if (!lower_or_digit(c) && !(c >= 'A' && c <= 'Z') && c != '-' && c != '.' && c != '_' && c != '~')
                return std::nullopt;
            continue;
        }
        auto segment = path.substr(start, i - start);
        // Only the last segment may be empty: `/` and `/a/` pass, `/a//b` does not.
        if ((segment.empty() && i < path.size()) || segment == "." || segment == "..")
            return std::nullopt;
        start = i + 1;
    }
    return Url{std::string(text), std::string(scheme)};
}

Result<Url> parse_absolute_url(std::string_view text) {
    if (!has_scheme(text))
        return failure("relative URL without a base");
    // The usual endpoint needs no library to read; libcurl loads when a request or an unusual URL needs it.
    if (auto plain = plain_web_url(text))
        return *plain;
    std::unique_ptr<CURLU, UrlDeleter> handle(libcurl::url());
    // No handle means either that the library did not load, in which case load_error has the
    // reason, or that memory ran out.
    if (!handle)
        return failure(libcurl::load_error().value_or("out of memory"));
    std::string input(text);
    // The flag admits schemes that libcurl itself cannot transfer, so success does not mean http
    // or https; the caller can tell from `scheme`.
    if (auto code = libcurl::url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME))
        return failure(from_curl_url(code));
    char* normalised = nullptr;
    char* scheme = nullptr;
    if (auto code = libcurl::url_get(handle.get(), CURLUPART_URL, &normalised, 0))
        return failure(from_curl_url(code));
    // Copies the text before libcurl's buffer is freed on the next line.
    Url url{normalised, ""};
    libcurl::free(normalised);
    // A failure here is not an error: the scheme stays empty.
    if (libcurl::url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
        url.scheme = scheme;
        libcurl::free(scheme);
    }
    url.scheme = ascii_lowercase(url.scheme);
    return url;
}

std::string encode_version(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 would be negative, so the range tests and the
        // table indexes need the unsigned value. `1.0+5` becomes `1.0%2B5`.
        auto b = static_cast<unsigned char>(c);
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
        // The search resumes after the inserted text, so a replacement that contains its own
        // placeholder cannot loop forever.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    // Both spellings are handled because normalising may percent-encode the braces. Each pass also
    // sees what earlier ones inserted, so changing the order can change the result.
    replace_all("%7B%7Bcurrent_version%7D%7D", version);
    replace_all("%7B%7Btarget%7D%7D", target);
    replace_all("%7B%7Barch%7D%7D", arch);
    replace_all("{{current_version}}", version);
    replace_all("{{target}}", target);
    replace_all("{{arch}}", arch);
    return text;
}

} // namespace quorbel::updater
