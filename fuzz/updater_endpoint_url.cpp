// The endpoint URL as the check builds it: the settings' URL reader, the version's encoding and the
// placeholder replacement, then the URL reader again; and that a URL read without libcurl reads as libcurl
// reads it. Lines: endpoint, version, target.
#include "updater/check/SemVer.h"
#include "updater/check/Url.h"
#include "updater/transport/Libcurl.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorbel::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string_view lines[3];
    for (auto& line : lines) {
        auto end = rest.find('\n');
        line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    auto encoded = encode_version(lines[1]);
    for (unsigned char c : encoded) {
        if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80)
            std::abort(); // what the encoding must never let through
    }
    if (auto version = parse_version(lines[1]))
        encoded = encode_version(version->text());
    if (auto plain = plain_web_url(lines[0])) {
        CURLU* handle = libcurl::url();
        char* normalised = nullptr;
        std::string text(lines[0]);
        if (libcurl::url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
            libcurl::url_get(handle, CURLUPART_URL, &normalised, 0) != CURLUE_OK || plain->text != normalised)
            std::abort(); // read otherwise than libcurl reads it
        libcurl::free(normalised);
        libcurl::url_cleanup(handle);
    }
    auto endpoint = parse_absolute_url(lines[0]);
    if (!endpoint)
        return 0;
    auto expanded = expand_endpoint(endpoint->text, encoded, lines[2], "x86_64");
    (void)parse_absolute_url(expanded);
    return 0;
}
