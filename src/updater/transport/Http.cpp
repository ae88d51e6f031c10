// The HTTP client: one GET over libcurl, in steps (request headers, proxy, trust store, options, outcome);
// the proxy choice is in Proxy.cpp, the trust store in TrustStore.cpp.
#include "updater/transport/Http.h"

#include "base/HttpHeader.h"
#include "base/StartMarks.h"
#include "base/Text.h"
#include "updater/transport/HttpInternal.h"
#include "updater/transport/Libcurl.h"
#include "updater/transport/Proxy.h"
#include "updater/transport/TrustStore.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

namespace quorbel::updater {

using namespace std::chrono_literals;
using namespace http;

HttpError http::error(HttpFailure kind, const std::string& url, std::string detail) {
    switch (kind) {
    case HttpFailure::Builder:
        return {kind, "builder error", std::move(detail)};
    case HttpFailure::Request:
        return {kind, "error sending request for url (" + url + ")", std::move(detail)};
    case HttpFailure::Redirect:
        return {kind, "error following redirect for url (" + url + ")", std::move(detail)};
    case HttpFailure::Body:
        return {kind, "request or response body error for url (" + url + ")", std::move(detail)};
    case HttpFailure::UnreadableLength:
        return {kind, "", std::move(detail)};
    case HttpFailure::ProxyRefused:
        return {kind, "the proxy refused the request for url (" + url + ")", std::move(detail)};
    }
    return {kind, "builder error", std::move(detail)};
}

namespace {

struct CurlDeleter {
    void operator()(curl_slist* list) const { libcurl::slist_free_all(list); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        libcurl::global_init(CURL_GLOBAL_DEFAULT);
        start_marks::mark("libcurl loaded");
    });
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

enum class LengthHeader { Read, Ignore };

// The header block being read: every response has one, interim answers and followed redirects included.
struct HeaderBlock {
    long status = 0;
    bool has_location = false;
    std::optional<uint64_t> length;
    bool length_unreadable = false;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    bool encoded = false;
    std::optional<std::string> retry_after;

    // Interim (1xx) answers and followed redirects are not the response, and neither is a proxy's 407 that
    // libcurl answers with the proxy URL's credentials (when it does not, the 407 comes with its body or at
    // the end of the transfer).
    bool is_final() const {
        return status >= 200 && status != 407 && !(status >= 300 && status < 400 && has_location);
    }
};

// Why one of the callbacks ended the transfer.
enum class Ending {
    None,
    Stalled,          // the server sent nothing for the stall period
    Overdue,          // the request's deadline passed
    TooSlow,          // the server sent too little over a window of the minimum rate
    HeadRefused,      // the handler did not want the body
    BodyRefused,      // the handler refused a piece, or a callback failed
    UnreadableLength, // the Content-Length is not a number: ask again with the header ignored
};

struct Transfer {
    Transfer(ResponseHandler& handler, CURL* curl, const HttpRequest& request, LengthHeader length_header)
        : handler(handler), curl(curl), request(request), length_header(length_header) {}

    using Clock = std::chrono::steady_clock;

    ResponseHandler& handler;
    CURL* curl;
    const HttpRequest& request;
    LengthHeader length_header;
    Clock::time_point started = Clock::now();
    // The stall clock: restarted by every header line and body piece.
    Clock::time_point last_activity = started;
    uint64_t received = 0; // header and body bytes
    // The minimum rate's current window: when it began and what had been received by then.
    Clock::time_point window_start = started;
    uint64_t window_received = 0;
    HeaderBlock block;
    bool response_arrived = false; // the final response's headers have ended
    bool head_delivered = false;
    Ending ending = Ending::None;
    ResponseHead head;

    bool deliver_head() {
        head_delivered = true;
        libcurl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        head.retry_after = block.retry_after;
        return handler.on_head(head);
    }

    void arrived(std::size_t bytes) {
        last_activity = Clock::now();
        received += bytes;
    }

    // Whether the server's pace ends the transfer now: silence, the deadline, or too few bytes in a window.
    Ending pace_fault(Clock::time_point now) {
        if (now - last_activity >= request.route.limits.stall)
            return Ending::Stalled;
        if (request.deadline && now - started >= *request.deadline)
            return Ending::Overdue;
        const auto& rate = request.minimum_rate;
        if (rate.bytes_per_second == 0 || rate.window.count() <= 0 || now - window_start < rate.window)
            return Ending::None;
        auto wanted = rate.bytes_per_second * static_cast<uint64_t>(rate.window.count()) / 1000;
        if (received - window_received < wanted)
            return Ending::TooSlow;
        window_start = now;
        window_received = received;
        return Ending::None;
    }
};

// A validator is sent back as it came, so only one that is a valid header value of a sane length is kept.
constexpr std::size_t validator_limit = 512;

std::optional<std::string> validator(std::string_view value) {
    if (value.empty() || value.size() > validator_limit || !check_header_value(value))
        return std::nullopt;
    return std::string(value);
}

void read_header_field(Transfer& t, std::string_view line, std::size_t colon) {
    auto name = line.substr(0, colon);
    // Trimming line breaks in front as well is harmless: a header line has none there.
    auto value = trim(line.substr(colon + 1), " \t\r\n");
    if (equals_ignoring_ascii_case(name, "content-length")) {
        t.block.length = parse_content_length(value);
        t.block.length_unreadable = !t.block.length;
    } else if (equals_ignoring_ascii_case(name, "location")) {
        t.block.has_location = true;
    } else if (equals_ignoring_ascii_case(name, "etag")) {
        t.block.etag = validator(value);
    } else if (equals_ignoring_ascii_case(name, "last-modified")) {
        t.block.last_modified = validator(value);
    } else if (equals_ignoring_ascii_case(name, "content-encoding")) {
        t.block.encoded = !value.empty() && !equals_ignoring_ascii_case(value, "identity");
    } else if (equals_ignoring_ascii_case(name, "retry-after")) {
        t.block.retry_after = std::string(value.substr(0, retry_after_limit));
    }
}

// The end of a header block; false ends the transfer.
bool end_header_block(Transfer& t) {
    if (!t.block.is_final() || t.head_delivered)
        return true;
    if (t.block.length_unreadable && t.length_header == LengthHeader::Read) {
        t.ending = Ending::UnreadableLength;
        return false;
    }
    t.response_arrived = true;
    t.head.content_length = t.block.length;
    t.head.etag = t.block.etag;
    t.head.last_modified = t.block.last_modified;
    t.head.encoded = t.block.encoded;
    // The handler sees the status before any body byte, even when none ever comes (a cut-off answer).
    if (!t.deliver_head()) {
        t.ending = Ending::HeadRefused;
        return false;
    }
    return true;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t.arrived(line.size());
    if (line.starts_with("HTTP/")) {
        t.block = {};
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            auto code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t.block.status);
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        read_header_field(t, line, colon);
    } else if (trim(line, " \t\r\n").empty() && !end_header_block(t)) {
        return 0;
    }
    return line.size();
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    t.arrived(length);
    if (!t.head_delivered && !t.deliver_head()) {
        t.ending = Ending::HeadRefused;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t.ending == Ending::HeadRefused)
        return CURL_WRITEFUNC_ERROR;
    if (!t.handler.on_body({reinterpret_cast<const uint8_t*>(data), length})) {
        t.ending = Ending::BodyRefused;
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
        static_cast<Transfer*>(user)->ending = Ending::BodyRefused;
        return CURL_WRITEFUNC_ERROR;
    }
}

// libcurl calls this at least once a second, also while it waits for the server: a cancelled transfer, or one
// whose server keeps too slow a pace, is ended here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (t.request.cancel && t.request.cancel->load())
        return 1;
    auto fault = t.pace_fault(Transfer::Clock::now());
    if (fault == Ending::None)
        return 0;
    t.ending = fault;
    return 1;
}

// Why a transfer ended by its pace failed, for the error text.
std::string pace_text(Ending ending, const HttpRequest& request) {
    switch (ending) {
    case Ending::Stalled:
        return "the server sent nothing for " + duration_text(request.route.limits.stall);
    case Ending::Overdue:
        return "the request did not end within " + duration_text(request.deadline.value_or(0ms));
    case Ending::TooSlow:
        return "the server sent less than " + size_text(request.minimum_rate.bytes_per_second) +
               " a second over " + duration_text(request.minimum_rate.window);
    default:
        return {};
    }
}

using HeaderLines = std::unique_ptr<curl_slist, CurlDeleter>;

tl::expected<HeaderLines, HttpError> header_lines(const HttpRequest& request, LengthHeader length_header) {
    HeaderLines lines;
    auto headers = request.route.headers;
    // Without a length to read, the body ends where the server closes the connection.
    if (length_header == LengthHeader::Ignore)
        headers.emplace_back("Connection", "close");
    for (const auto& [name, value] : headers) {
        // libcurl drops "Name:" with nothing after it; "Name;" is its way of sending an empty value.
        auto line = value.empty() ? name + ";" : name + ": " + value;
        auto* grown = libcurl::slist_append(lines.get(), line.c_str());
        if (!grown)
            return tl::unexpected(error(HttpFailure::Builder, request.url, "out of memory"));
        (void)lines.release();
        lines.reset(grown);
    }
    return lines;
}

// Whatever the signature protects, a secure request never continues in the clear unless the settings say so.
bool https_only(const HttpRequest& request) {
    return request.url.starts_with("https:") && !request.route.insecure_transport;
}

// libcurl decodes what it asked for before the body reaches the handler; without the option it asks for
// nothing and hands on the bytes as sent.
bool set_compression(CURL* c, const HttpRequest& request) {
    if (request.compression == HttpRequest::Compression::None)
        return true;
    auto encodings = accepted_encodings();
    return encodings.empty() || set(c, CURLOPT_ACCEPT_ENCODING, encodings.c_str());
}

bool set_request_options(CURL* c, const HttpRequest& request, curl_slist* headers, const Proxy& proxy) {
    return set(c, CURLOPT_URL, request.url.c_str()) && set(c, CURLOPT_HTTPGET, 1L) &&
           set(c, CURLOPT_NOSIGNAL, 1L) && set(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) &&
           set(c, CURLOPT_PROTOCOLS_STR, "http,https") &&
           set(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only(request) ? "https" : "http,https") &&
           set(c, CURLOPT_FOLLOWLOCATION, 1L) && set(c, CURLOPT_MAXREDIRS, 10L) &&
           set(c, CURLOPT_USERAGENT, std::string(user_agent).c_str()) &&
           set(c, CURLOPT_HTTPHEADER, headers) && set(c, CURLOPT_PROXY, proxy.proxy.c_str()) &&
           set(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str()) &&
           // Credentials in the proxy's URL answer whichever scheme it asks for (Basic, Digest, NTLM, ...).
           set(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)) &&
           // A proxy's CONNECT answer is not the server's response.
           set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(c, CURLOPT_BUFFERSIZE, 256L * 1024) &&
           (!request.timeout || set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()))) &&
           set_compression(c, request);
}

bool set_transfer_options(CURL* c, Transfer& transfer, char* error_buffer) {
    return set(c, CURLOPT_ERRORBUFFER, error_buffer) && set(c, CURLOPT_HEADERFUNCTION, on_header) &&
           set(c, CURLOPT_HEADERDATA, &transfer) && set(c, CURLOPT_WRITEFUNCTION, on_write) &&
           set(c, CURLOPT_WRITEDATA, &transfer) && set(c, CURLOPT_NOPROGRESS, 0L) &&
           set(c, CURLOPT_XFERINFOFUNCTION, on_progress) && set(c, CURLOPT_XFERINFODATA, &transfer) &&
           (transfer.length_header == LengthHeader::Read || set(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L));
}

// libcurl's own words for a Content-Length it refused to read: the one place its text decides anything.
bool libcurl_refused_length(CURLcode code, std::string_view detail) {
    return code == CURLE_WEIRD_SERVER_REPLY && detail.starts_with("Invalid Content-Length");
}

// What a finished transfer comes to.
tl::expected<ResponseHead, HttpError> outcome(CURLcode code, const std::string& detail, Transfer& transfer) {
    const auto& request = transfer.request;
    if ((code == CURLE_WRITE_ERROR && transfer.ending == Ending::UnreadableLength) ||
        libcurl_refused_length(code, detail))
        return tl::unexpected(error(HttpFailure::UnreadableLength, request.url, detail));
    if (code == CURLE_OK) {
        if (!transfer.head_delivered)
            transfer.deliver_head();
        return transfer.head;
    }
    if (code == CURLE_WRITE_ERROR && transfer.ending == Ending::HeadRefused)
        return transfer.head;
    if (code == CURLE_BAD_CONTENT_ENCODING)
        return tl::unexpected(HttpError{
            HttpFailure::Body, "error decoding response body for url (" + request.url + ")", detail});
    if (code == CURLE_TOO_MANY_REDIRECTS)
        return tl::unexpected(error(HttpFailure::Redirect, request.url, detail));
    if (code == CURLE_UNSUPPORTED_PROTOCOL && https_only(request)) {
        auto failed = error(HttpFailure::Redirect, request.url, detail);
        failed.text += ": a redirect from https to http is refused";
        return tl::unexpected(std::move(failed));
    }
    if (auto pace = pace_text(transfer.ending, request); code == CURLE_ABORTED_BY_CALLBACK && !pace.empty()) {
        auto failed =
            error(transfer.response_arrived ? HttpFailure::Body : HttpFailure::Request, request.url, pace);
        failed.text += ": " + pace;
        return tl::unexpected(std::move(failed));
    }
    if (transfer.response_arrived || transfer.ending == Ending::BodyRefused)
        return tl::unexpected(error(HttpFailure::Body, request.url, detail));
    return tl::unexpected(error(HttpFailure::Request, request.url, detail));
}

// A proxy that wants credentials the proxy's URL does not carry, or other ones: what the user must fix is the
// proxy's user name or password, not the update server. tinyproxy, for one, answers wrong ones with 401.
HttpError proxy_refused(const std::string& proxy, long status, std::string detail) {
    return {HttpFailure::ProxyRefused,
            "the proxy " + proxy_display_name(proxy) + " refused the request: " + status_text(status) +
                " (its user name or password is missing or wrong)",
            std::move(detail)};
}

// One attempt over one way. `unreachable` says whether the proxy could not be reached at all (its name does
// not resolve or its port takes no connection), which is when the next proxy may be tried; an answer from
// the proxy, such as a refused CONNECT, is not.
tl::expected<ResponseHead, HttpError> get_through(const HttpRequest& request, ResponseHandler& handler,
                                                  LengthHeader length_header, const Proxy& proxy,
                                                  bool& unreachable) {
    unreachable = false;
    PooledHandle curl;
    if (!curl)
        return tl::unexpected(error(HttpFailure::Builder, request.url,
                                    libcurl::load_error().value_or("curl_easy_init failed")));
    auto headers = header_lines(request, length_header);
    if (!headers)
        return tl::unexpected(std::move(headers.error()));
    auto store = trust_store(request);
    if (!store)
        return tl::unexpected(std::move(store.error()));
    Transfer transfer(handler, curl.get(), request, length_header);
    char error_buffer[CURL_ERROR_SIZE] = {};
    if (!set_request_options(curl.get(), request, headers->get(), proxy) ||
        !set_transfer_options(curl.get(), transfer, error_buffer) ||
        !set_trust_options(curl.get(), request, *store))
        return tl::unexpected(
            error(HttpFailure::Builder, request.url, without_credentials(error_buffer, proxy.proxy)));

    CURLcode code = libcurl::easy_perform(curl.get());
    std::string detail =
        without_credentials(error_buffer[0] ? error_buffer : libcurl::easy_strerror(code), proxy.proxy);
    long connect_status = 0;
    if (code != CURLE_OK) {
        libcurl::easy_getinfo(curl.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
        unreachable = !proxy.proxy.empty() && (code == CURLE_COULDNT_RESOLVE_PROXY ||
                                               (code == CURLE_COULDNT_CONNECT && connect_status == 0));
        curl.discard();
    }
    auto head = outcome(code, detail, transfer);
    // The answer to a CONNECT is the proxy's own; in place of the server's answer to an http URL, only a 407
    // is surely the proxy's.
    if (!proxy.proxy.empty() && (connect_status == 401 || connect_status == 407))
        return tl::unexpected(proxy_refused(proxy.proxy, connect_status, std::move(detail)));
    if (!proxy.proxy.empty() && head && head->status == 407)
        return tl::unexpected(proxy_refused(proxy.proxy, 407, std::move(detail)));
    return head;
}

// libcurl does not fail over between proxies itself: each is tried in turn while the last one could not be
// reached.
tl::expected<ResponseHead, HttpError> get_once(const HttpRequest& request, ResponseHandler& handler,
                                               LengthHeader length_header) {
    auto proxies = choose_proxies(request);
    if (!proxies)
        return tl::unexpected(std::move(proxies.error()));
    for (std::size_t i = 0;; ++i) {
        bool unreachable = false;
        auto head = get_through(request, handler, length_header, (*proxies)[i], unreachable);
        bool cancelled = request.cancel && request.cancel->load();
        if (head || !unreachable || cancelled || i + 1 == proxies->size())
            return head;
    }
}

} // namespace

HttpRequest request_over(const Route& route, std::string url, std::string_view accept) {
    HttpRequest request;
    request.url = std::move(url);
    request.route = route;
    request.route.headers = with_default_accept(std::move(request.route.headers), accept);
    return request;
}

std::string accepted_encodings() {
    global_init();
    const auto* info = libcurl::version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_LIBZ))
        return {};
    return (info->features & CURL_VERSION_BROTLI) ? "gzip, br" : "gzip";
}

tl::expected<ResponseHead, HttpError> http_get(const HttpRequest& request, ResponseHandler& handler) {
    global_init();
    if (request.timeout && request.timeout->count() <= 0)
        return tl::unexpected(error(HttpFailure::Request, request.url, "the time limit is zero"));
    auto head = get_once(request, handler, LengthHeader::Read);
    // A Content-Length that is not a number is read as none and the download goes on. libcurl refuses such a
    // response outright, or reads a number from the front of it, before any byte reaches the handler; so the
    // request is sent again with the header ignored, and the body ends where the server closes the
    // connection.
    if (!head && head.error().kind == HttpFailure::UnreadableLength)
        head = get_once(request, handler, LengthHeader::Ignore);
    return head;
}

std::optional<uint64_t> parse_content_length(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return parse_decimal<uint64_t>(text);
}

std::string proxy_display_name(std::string_view proxy) {
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos)
        proxy.remove_prefix(scheme + 3);
    proxy = proxy.substr(0, proxy.find('/'));
    if (auto at = proxy.rfind('@'); at != std::string_view::npos)
        proxy.remove_prefix(at + 1);
    return std::string(proxy);
}

} // namespace quorbel::updater
