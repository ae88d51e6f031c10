// libcurl's function table, loaded once when the first request needs it.
#include "updater/transport/Libcurl.h"

#include "base/SharedLibrary.h"

namespace quorbel::updater::libcurl {

namespace {

void bind(SharedLibrary& l, Api& t) {
    l.find("curl_global_init", t.global_init);
    l.find("curl_version_info", t.version_info);
    l.find("curl_easy_init", t.easy_init);
    l.find("curl_easy_reset", t.easy_reset);
    l.find("curl_easy_cleanup", t.easy_cleanup);
    l.find("curl_easy_perform", t.easy_perform);
    l.find("curl_easy_strerror", t.easy_strerror);
    l.find("curl_easy_setopt", t.easy_setopt);
    l.find("curl_easy_getinfo", t.easy_getinfo);
    l.find("curl_slist_append", t.slist_append);
    l.find("curl_slist_free_all", t.slist_free_all);
    l.find("curl_free", t.free);
    l.find("curl_url", t.url);
    l.find("curl_url_cleanup", t.url_cleanup);
    l.find("curl_url_set", t.url_set);
    l.find("curl_url_get", t.url_get);
    l.find("curl_url_strerror", t.url_strerror);
}

} // namespace

const Api* api() {
    return loaded_table<Api>("libcurl.so.4", bind).get();
}

std::optional<std::string> load_error() {
    return loaded_table<Api>("libcurl.so.4", bind).error;
}

} // namespace quorbel::updater::libcurl
