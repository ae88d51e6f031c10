// libcurl, loaded when the updater first needs it (base/FunctionTable.h) rather than with the program: linked
// in, it and the twenty libraries it brings (two TLS stacks, Kerberos, LDAP, SSH) cost every start about 20
// ms before the window shows, whether or not a request is made then. The calls below are libcurl's own, named
// without the "curl_" prefix; when the library cannot be loaded they fail as libcurl does without memory, and
// load_error() says why.
#pragma once

#include "base/FunctionTable.h"

#include <curl/curl.h>
#include <optional>
#include <string>

namespace quorbel::updater::libcurl {

// The functions of libcurl that the updater calls, as F(member, symbol).
#define QUORBEL_LIBCURL_FUNCTIONS(F)                                                                         \
    F(global_init, curl_global_init)                                                                         \
    F(version_info, curl_version_info)                                                                       \
    F(easy_init, curl_easy_init)                                                                             \
    F(easy_reset, curl_easy_reset)                                                                           \
    F(easy_cleanup, curl_easy_cleanup)                                                                       \
    F(easy_perform, curl_easy_perform)                                                                       \
    F(easy_strerror, curl_easy_strerror)                                                                     \
    F(easy_setopt, curl_easy_setopt)                                                                         \
    F(easy_getinfo, curl_easy_getinfo)                                                                       \
    F(slist_append, curl_slist_append)                                                                       \
    F(slist_free_all, curl_slist_free_all)                                                                   \
    F(free, curl_free)                                                                                       \
    F(url, curl_url)                                                                                         \
    F(url_cleanup, curl_url_cleanup)                                                                         \
    F(url_set, curl_url_set)                                                                                 \
    F(url_get, curl_url_get)                                                                                 \
    F(url_strerror, curl_url_strerror)

QUORBEL_FUNCTION_TABLE(Api, "libcurl.so.4", QUORBEL_LIBCURL_FUNCTIONS);

// The loaded library, or null when it cannot be loaded. Loads it on the first call; safe from any thread.
const Api* api();

// Why the library is not available ("libcurl.so.4: cannot open shared object file: ..."), once api() failed.
std::optional<std::string> load_error();

inline CURLcode global_init(long flags) {
    return api() ? api()->global_init(flags) : CURLE_FAILED_INIT;
}
inline const curl_version_info_data* version_info(CURLversion age) {
    static const curl_version_info_data none{};
    return api() ? api()->version_info(age) : &none;
}
inline CURL* easy_init() {
    return api() ? api()->easy_init() : nullptr;
}
// The three below take a handle, which only a loaded library hands out.
inline void easy_reset(CURL* handle) {
    api()->easy_reset(handle);
}
inline void easy_cleanup(CURL* handle) {
    api()->easy_cleanup(handle);
}
inline CURLcode easy_perform(CURL* handle) {
    return api()->easy_perform(handle);
}
inline const char* easy_strerror(CURLcode code) {
    return api() ? api()->easy_strerror(code) : "libcurl is not loaded";
}
// The value goes through as libcurl's variadic call reads it: long, pointer or curl_off_t, as the option
// says.
template <typename T> CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
    return api()->easy_setopt(handle, option, value);
}
template <typename T> CURLcode easy_getinfo(CURL* handle, CURLINFO info, T* out) {
    return api()->easy_getinfo(handle, info, out);
}
inline curl_slist* slist_append(curl_slist* list, const char* text) {
    return api() ? api()->slist_append(list, text) : nullptr;
}
inline void slist_free_all(curl_slist* list) {
    if (list)
        api()->slist_free_all(list);
}
inline void free(void* text) {
    if (text)
        api()->free(text);
}
inline CURLU* url() {
    return api() ? api()->url() : nullptr;
}
inline void url_cleanup(CURLU* handle) {
    if (handle)
        api()->url_cleanup(handle);
}
inline CURLUcode url_set(CURLU* handle, CURLUPart part, const char* content, unsigned int flags) {
    return api()->url_set(handle, part, content, flags);
}
inline CURLUcode url_get(CURLU* handle, CURLUPart part, char** content, unsigned int flags) {
    return api()->url_get(handle, part, content, flags);
}
inline const char* url_strerror(CURLUcode code) {
    return api() ? api()->url_strerror(code) : "libcurl is not loaded";
}

} // namespace quorbel::updater::libcurl
