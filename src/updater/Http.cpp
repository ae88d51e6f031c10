#include "updater/Http.h"

#include "updater/Libcurl.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace quorbel::updater {

namespace {

struct CurlDeleter {
    void operator()(curl_slist* list) const { libcurl::slist_free_all(list); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { libcurl::global_init(CURL_GLOBAL_DEFAULT); });
}

// Handles are kept between requests: a later request to the same server (the download after the check) reuses
// the connection instead of paying for a new TLS handshake and a new load of the CA store. Options are reset
// for every request; libcurl only reuses a connection whose settings match.
class PooledHandle {
  public:
    PooledHandle() {
        std::lock_guard lock(mutex());
        if (!idle().empty()) {
            m_curl = idle().back();
            idle().pop_back();
            libcurl::easy_reset(m_curl);
        } else {
            m_curl = libcurl::easy_init();
        }
    }
    ~PooledHandle() {
        if (!m_curl)
            return;
        std::lock_guard lock(mutex());
        if (idle().size() < 4)
            idle().push_back(m_curl);
        else
            libcurl::easy_cleanup(m_curl);
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return m_curl; }
    explicit operator bool() const { return m_curl != nullptr; }
    // A handle whose transfer failed is not kept: libcurl may refuse options on it afterwards (seen after a
    // refused redirect).
    void discard() {
        libcurl::easy_cleanup(m_curl);
        m_curl = nullptr;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Never destroyed: the handles live as long as the process.
    static std::vector<CURL*>& idle() {
        static auto* handles = new std::vector<CURL*>;
        return *handles;
    }
    CURL* m_curl;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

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
    std::string scheme;
    for (char c : proxy.substr(0, end))
        scheme += ascii_lower(c);
    return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
           scheme == "socks5" || scheme == "socks5h";
}

struct Transfer {
    ResponseHandler* handler = nullptr;
    CURL* curl = nullptr;
    // The stall clock: restarted by every header line and body piece.
    std::chrono::milliseconds stall{0};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool stalled = false;
    const std::atomic<bool>* cancel = nullptr;
    // The header block being read.
    long block_status = 0;
    bool block_has_location = false;
    std::optional<uint64_t> block_length;
    // The final response, once its headers have ended.
    bool response_arrived = false;
    std::optional<uint64_t> content_length;
    bool head_delivered = false;
    bool stopped_after_head = false;
    bool refused_body = false;
    // A Content-Length that is not a number is read as none; libcurl reads some of them as a number (12 of
    // "12x"), so such a response is asked for again with the header ignored.
    bool length_ignored = false;
    bool block_length_unreadable = false;
    bool ask_again_ignoring_length = false;
    ResponseHead head;

    bool deliver_head() {
        head_delivered = true;
        libcurl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        head.content_length = content_length;
        return handler->on_head(head);
    }
};

size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_activity = std::chrono::steady_clock::now();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t.block_status = 0;
        t.block_has_location = false;
        t.block_length.reset();
        t.block_length_unreadable = false;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t.block_status);
        }
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto name = line.substr(0, colon);
        auto value = trim(line.substr(colon + 1));
        if (equals_ignoring_ascii_case(name, "content-length")) {
            t.block_length = parse_content_length(value);
            t.block_length_unreadable = !t.block_length;
        } else if (equals_ignoring_ascii_case(name, "location")) {
            t.block_has_location = true;
        }
        return line.size();
    }
    if (trim(line).empty()) {
        // The end of a block: interim (1xx) and followed redirects are not the response.
        bool interim = t.block_status < 200;
        bool followed = t.block_status >= 300 && t.block_status < 400 && t.block_has_location;
        if (!interim && !followed && !t.head_delivered) {
            if (t.block_length_unreadable && !t.length_ignored) {
                t.ask_again_ignoring_length = true;
                return 0;
            }
            t.response_arrived = true;
            t.content_length = t.block_length;
            // The handler sees the status before any body byte, even when none ever comes (a cut-off answer).
            if (!t.deliver_head()) {
                t.stopped_after_head = true;
                return 0;
            }
        }
    }
    return line.size();
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    t.last_activity = std::chrono::steady_clock::now();
    size_t length = size * count;
    if (!t.head_delivered && !t.deliver_head()) {
        t.stopped_after_head = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t.stopped_after_head)
        return CURL_WRITEFUNC_ERROR;
    if (!t.handler->on_body({reinterpret_cast<const uint8_t*>(data), length})) {
        t.refused_body = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The callbacks that libcurl calls: no exception may unwind through it, so one ends the transfer instead.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    try {
        return read_header(data, size, count, user);
    } catch (...) {
        return 0;
    }
}

size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
    try {
        return write_body(data, size, count, user);
    } catch (...) {
        static_cast<Transfer*>(user)->refused_body = true;
        return CURL_WRITEFUNC_ERROR;
    }
}

// libcurl calls this at least once a second, also while it waits for the server: a cancelled transfer, or one
// whose server has sent nothing for the stall period, is ended here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (t.cancel && t.cancel->load())
        return 1;
    if (std::chrono::steady_clock::now() - t.last_activity < t.stall)
        return 0;
    t.stalled = true;
    return 1;
}

HttpError error(HttpFailure kind, const std::string& url, std::string detail = {}) {
    switch (kind) {
    case HttpFailure::Builder:
        return {kind, "builder error", std::move(detail)};
    case HttpFailure::Request:
        return {kind, "error sending request for url (" + url + ")", std::move(detail)};
    case HttpFailure::Redirect:
        return {kind, "error following redirect for url (" + url + ")", std::move(detail)};
    case HttpFailure::Body:
        return {kind, "request or response body error for url (" + url + ")", std::move(detail)};
    }
    return {kind, "builder error", std::move(detail)};
}

enum class LengthHeader { Read, Ignore };

// The detail of a first attempt that must be repeated with the Content-Length header ignored.
constexpr std::string_view ask_again_ignoring_length = "ask again ignoring the length";

tl::expected<ResponseHead, HttpError> get_once(const HttpRequest& request, ResponseHandler& handler,
                                               LengthHeader length_header) {
    PooledHandle curl;
    if (!curl)
        return tl::unexpected(error(HttpFailure::Builder, request.url,
                                    libcurl::load_error().value_or("curl_easy_init failed")));
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    auto request_headers = request.headers;
    // Without a length to read, the body ends where the server closes the connection.
    if (length_header == LengthHeader::Ignore)
        request_headers.emplace_back("Connection", "close");
    for (const auto& [name, value] : request_headers) {
        // libcurl drops "Name:" with nothing after it; "Name;" is its way of sending an empty value.
        auto line = value.empty() ? name + ";" : name + ": " + value;
        auto* grown = libcurl::slist_append(headers.get(), line.c_str());
        if (!grown)
            return tl::unexpected(error(HttpFailure::Builder, request.url, "out of memory"));
        (void)headers.release();
        headers.reset(grown);
    }

    std::string proxy, no_proxy;
    if (request.proxy) {
        proxy = *request.proxy;
    } else {
        // The environment's proxies, read here so that every variable works in either case.
        bool secure = request.url.starts_with("https:");
        auto chosen =
            secure ? environment("HTTPS_PROXY", "https_proxy") : environment("HTTP_PROXY", "http_proxy");
        if (!chosen)
            chosen = environment("ALL_PROXY", "all_proxy");
        proxy = chosen.value_or("");
        no_proxy = environment("NO_PROXY", "no_proxy").value_or("");
    }
    if (request.proxy && !supported_proxy_scheme(proxy))
        return tl::unexpected(error(HttpFailure::Builder, request.url, "unsupported proxy scheme"));

    // The system store as a hashed folder is read one certificate at a time, when a chain needs it; loading
    // the whole bundle file instead costs tens of milliseconds per connection. The extra file is read besides
    // it.
    std::optional<std::string> ca_blob;
    const char* system_folder = system_ca_folder();
    if (request.extra_ca_file && !system_folder) {
        ca_blob = ca_blob_with(*request.extra_ca_file);
        if (!ca_blob)
            return tl::unexpected(
                error(HttpFailure::Builder, request.url, "cannot read " + *request.extra_ca_file));
    }

    // Whatever the signature protects, a secure request never continues in the clear unless the settings say
    // so.
    bool https_only = request.url.starts_with("https:") && !request.insecure_redirects;
    Transfer transfer;
    transfer.handler = &handler;
    transfer.curl = c;
    transfer.stall = request.stall_timeout;
    transfer.cancel = request.cancel;
    transfer.length_ignored = length_header == LengthHeader::Ignore;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool ok = libcurl::easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https") ==
                  CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent).c_str()) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str()) == CURLE_OK &&
              // A proxy's CONNECT answer is not the server's response.
              libcurl::easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
              libcurl::easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
    if (ok && length_header == LengthHeader::Ignore)
        ok = libcurl::easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK;
    if (ok && request.timeout)
        ok = libcurl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count())) ==
             CURLE_OK;
    if (ok && system_folder) {
        ok = libcurl::easy_setopt(c, CURLOPT_CAPATH, system_folder) == CURLE_OK &&
             libcurl::easy_setopt(c, CURLOPT_CAINFO,
                                  request.extra_ca_file ? request.extra_ca_file->c_str() : nullptr) ==
                 CURLE_OK;
    }
    if (ok && ca_blob) {
        curl_blob blob{ca_blob->data(), ca_blob->size(), CURL_BLOB_NOCOPY};
        ok = libcurl::easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    }
    if (!ok)
        return tl::unexpected(error(HttpFailure::Builder, request.url, error_buffer));

    CURLcode code = libcurl::easy_perform(c);
    std::string detail = error_buffer[0] ? error_buffer : libcurl::easy_strerror(code);
    if (code != CURLE_OK)
        curl.discard();
    if ((code == CURLE_WRITE_ERROR && transfer.ask_again_ignoring_length) ||
        (code == CURLE_WEIRD_SERVER_REPLY && detail.starts_with("Invalid Content-Length")))
        return tl::unexpected(HttpError{HttpFailure::Request, "", std::string(ask_again_ignoring_length)});
    if (code == CURLE_OK) {
        if (!transfer.head_delivered)
            transfer.deliver_head();
        return transfer.head;
    }
    if (code == CURLE_WRITE_ERROR && transfer.stopped_after_head)
        return transfer.head;
    if (code == CURLE_TOO_MANY_REDIRECTS)
        return tl::unexpected(error(HttpFailure::Redirect, request.url, detail));
    if (code == CURLE_UNSUPPORTED_PROTOCOL && https_only) {
        auto failed = error(HttpFailure::Redirect, request.url, detail);
        failed.text += ": a redirect from https to http is refused";
        return tl::unexpected(std::move(failed));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled) {
        auto failed = error(transfer.response_arrived ? HttpFailure::Body : HttpFailure::Request, request.url,
                            "stalled");
        failed.text += ": the server sent nothing for " + duration_text(request.stall_timeout);
        return tl::unexpected(std::move(failed));
    }
    if (transfer.response_arrived || transfer.refused_body)
        return tl::unexpected(error(HttpFailure::Body, request.url, detail));
    return tl::unexpected(error(HttpFailure::Request, request.url, detail));
}

} // namespace

tl::expected<ResponseHead, HttpError> http_get(const HttpRequest& request, ResponseHandler& handler) {
    global_init();
    if (request.timeout && request.timeout->count() <= 0)
        return tl::unexpected(error(HttpFailure::Request, request.url, "the time limit is zero"));
    auto head = get_once(request, handler, LengthHeader::Read);
    // A Content-Length that is not a number is read as none and the download goes on. libcurl refuses such a
    // response outright, or reads a number from the front of it, before any byte reaches the handler; so the
    // request is sent again with the header ignored, and the body ends where the server closes the
    // connection.
    if (!head && head.error().detail == ask_again_ignoring_length)
        head = get_once(request, handler, LengthHeader::Ignore);
    return head;
}

std::optional<uint64_t> parse_content_length(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string size_text(uint64_t bytes) {
    constexpr std::pair<uint64_t, const char*> units[] = {
        {uint64_t(1) << 30, "GiB"}, {1 << 20, "MiB"}, {1 << 10, "KiB"}};
    for (auto [unit, name] : units) {
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + " " + name;
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string duration_text(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    auto text = std::to_string(ms / 1000);
    if (ms % 1000) {
        auto fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + (ms == 1000 ? " second" : " seconds");
}

std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = phrases.find(status);
    return std::to_string(status) + " " + (it != phrases.end() ? it->second : "<unknown status code>");
}

} // namespace quorbel::updater
