// The trust store: the system's hashed certificate folder when there is one, else the system bundle and the
// extra file as one blob.
#include "updater/transport/TrustStore.h"

#include "updater/transport/HttpInternal.h"
#include "updater/transport/Libcurl.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

namespace quorbel::updater::http {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The system store plus the extra file, as one PEM blob; built once per file.
std::optional<std::string> ca_blob_with(const std::string& extra) {
    static std::mutex mutex;
    static std::map<std::string, std::string> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(extra); it != cache.end())
        return it->second;
    auto extra_pem = read_file(extra);
    if (!extra_pem)
        return std::nullopt;
    const char* system_file = libcurl::version_info(CURLVERSION_NOW)->cainfo;
    auto system_pem = read_file(system_file ? system_file : "/etc/ssl/certs/ca-certificates.crt");
    auto blob = system_pem.value_or("") + "\n" + *extra_pem;
    return cache.emplace(extra, std::move(blob)).first->second;
}

// The system's hashed certificate folder, when libcurl runs on OpenSSL and has one; null otherwise.
const char* system_ca_folder() {
    static const char* folder = [] {
        const auto* info = libcurl::version_info(CURLVERSION_NOW);
        bool openssl = info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
        std::error_code ignored;
        return openssl && info->capath && std::filesystem::is_directory(info->capath, ignored) ? info->capath
                                                                                               : nullptr;
    }();
    return folder;
}

} // namespace

tl::expected<TrustStore, HttpError> trust_store(const HttpRequest& request) {
    TrustStore store{system_ca_folder(), std::nullopt};
    if (request.route.extra_ca_file && !store.system_folder) {
        store.blob = ca_blob_with(*request.route.extra_ca_file);
        if (!store.blob)
            return tl::unexpected(
                error(HttpFailure::Builder, request.url, "cannot read " + *request.route.extra_ca_file));
    }
    return store;
}

bool set_trust_options(CURL* c, const HttpRequest& request, TrustStore& store) {
    if (store.system_folder &&
        !(set(c, CURLOPT_CAPATH, store.system_folder) &&
          set(c, CURLOPT_CAINFO,
              request.route.extra_ca_file ? request.route.extra_ca_file->c_str() : nullptr)))
        return false;
    if (store.blob) {
        curl_blob blob{store.blob->data(), store.blob->size(), CURL_BLOB_NOCOPY};
        return set(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    return true;
}

} // namespace quorbel::updater::http
