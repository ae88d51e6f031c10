// Endpoint URLs: the plain forms read without libcurl must read as libcurl reads them.
#include "updater/check/Url.h"
#include "updater/transport/Libcurl.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;

// The URLs read without libcurl must read as libcurl reads them; all others are left to it.
TEST(Url, PlainFormsReadWithoutTheLibraryReadAsTheLibraryReadsThem) {
    auto by_libcurl = [](const std::string& text) -> std::string {
        CURLU* handle = libcurl::url();
        char* normalised = nullptr;
        std::string out = "(refused)";
        if (libcurl::url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            libcurl::url_get(handle, CURLUPART_URL, &normalised, 0) == CURLUE_OK)
            out = normalised;
        libcurl::free(normalised);
        libcurl::url_cleanup(handle);
        return out;
    };
    const std::pair<std::string, bool> rows[] = {
        {"https://updates.example.com/latest.json", true},
        {"https://u.example/", true},
        {"http://u.example:8080/a/b-c_d~e.f/", true},
        {"https://a-b.c9.example:65535/x", true},
        {"https://" + std::string(63, 'a') + ".example/x", true},
        {"https://" + std::string(64, 'a') + ".example/x", false},
        {"https://u.example", false},       // no path: the reader adds one
        {"https://u.example:443/x", false}, // the scheme's own port
        {"http://u.example:80/x", false},
        {"https://u.example:08080/x", false},
        {"https://u.example:65536/x", false},
        {"https://u.example:/x", false},
        {"https://U.example/x", false}, // case
        {"HTTPS://u.example/x", false},
        {"https://127.0.0.1:8443/x", true}, // numeric hosts: the usual IPv4 form only
        {"https://10.255.0.9/x", true},
        {"https://127.1/x", false},
        {"https://127.000.0.1/x", false},
        {"https://127.0.0.01/x", false},
        {"https://256.0.0.1/x", false},
        {"https://1.2.3.4.5/x", false},
        {"https://1.2.3./x", false},
        {"https://0x7f.0.0.1/x", false},
        {"https://u..example/x", false},
        {"https://.u.example/x", false},
        {"https://u.example./x", false},
        {"https://-u.example/x", false},
        {"https://user@u.example/x", false},
        {"https://u.example/a/../b", false}, // dot segments
        {"https://u.example/a/./b", false},
        {"https://u.example/a/..", false},
        {"https://u.example//b", false},
        {"https://u.example/a%20b", false}, // escapes, spaces, braces, queries, fragments
        {"https://u.example/a b", false},
        {"https://u.example/{{target}}/latest.json", false},
        {"https://u.example/x?a=1", false},
        {"https://u.example/x#top", false},
        {"ftp://u.example/x", false},
    };
    for (const auto& [text, plain] : rows) {
        auto read = plain_web_url(text);
        EXPECT_EQ(read.has_value(), plain) << text;
        if (read) {
            EXPECT_EQ(read->text, by_libcurl(text)) << text;
            EXPECT_EQ(read->scheme, text.substr(0, text.find(':'))) << text;
        }
        // The whole reader gives the same answer either way.
        auto whole = parse_absolute_url(text);
        EXPECT_EQ(whole ? whole->text : "(refused)", by_libcurl(text)) << text;
    }
}
