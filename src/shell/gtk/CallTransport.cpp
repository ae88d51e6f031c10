// The two call transports (the call scheme and posted messages) and the page scheme, on WebKit's URI schemes.
#include "shell/gtk/GtkBackend.h"

#include "base/Notice.h"
#include "base/StartMarks.h"
#include "bridge/Bridge.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/Guard.h"

#include <libsoup/soup.h>

namespace quorbel::gtk {

using nlohmann::json;

namespace {

std::string bytes_expression(std::string_view bytes) {
    std::string expression = "new Uint8Array([";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            expression += ',';
        expression += std::to_string(static_cast<uint8_t>(bytes[i]));
    }
    return expression + "]).buffer";
}

std::string reply_content_type(Reply::Kind kind) {
    switch (kind) {
    case Reply::Kind::Json:
        return "application/json";
    case Reply::Kind::Text:
        return "text/plain";
    case Reply::Kind::Bytes:
        break;
    }
    return "application/octet-stream";
}

struct SchemeReply {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

void finish_request(WebKitURISchemeRequest* request, SchemeReply reply) {
    gsize size = reply.body.size();
    // The stream owns the body from here on: no copy.
    auto* body = new std::string(std::move(reply.body));
    GLibPtr<GBytes, g_bytes_unref> bytes(g_bytes_new_with_free_func(
        body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, body));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), reply.status, nullptr);
    // WebKit's own MIME handling reads the content type; fetch() reads the header.
    webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!stream)
        return body;
    char buffer[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(got));
    }
    return body;
}

std::string_view header_value(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

} // namespace

void GtkBackend::register_schemes(WebKitWebContext* context) {
    if (std::ranges::find(m_contexts_with_schemes, context) != m_contexts_with_schemes.end())
        return;
    m_contexts_with_schemes.push_back(context);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::string page_scheme(wire::page_scheme), call_scheme(wire::call_scheme);
    // The page origin is a secure context with its own storage, like an https origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, call_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, call_scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, page_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            guarded("a page request", [&] { static_cast<GtkBackend*>(self)->on_page_request(request); });
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        context, call_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            guarded("a call request", [&] { static_cast<GtkBackend*>(self)->on_call_request(request); });
        },
        this, nullptr);
}

void GtkBackend::on_page_request(WebKitURISchemeRequest* request) {
    Window* window = window_by_webview(webkit_uri_scheme_request_get_web_view(request));
    if (!window || !window->setup().serve_page) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page for this web view"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    PageRequest page{method ? method : "GET", webkit_uri_scheme_request_get_uri(request)};
    PageResponse response = window->setup().serve_page(page);
    finish_request(request, {response.status, response.content_type, std::move(response.headers),
                             std::move(response.body)});
    start_marks::mark("page served");
}

namespace call_reply {

const std::string outcome_header(wire::outcome_header);
const std::string callback_header(wire::callback_header);
const std::string error_header(wire::error_header);
const std::string key_header(wire::key_header);

// Every reply on the call scheme is readable from any origin, its outcome header included.
std::vector<std::pair<std::string, std::string>> cors_headers() {
    return {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", outcome_header}};
}

SchemeReply answer(int status, Reply reply) {
    auto headers = cors_headers();
    auto type = reply_content_type(reply.kind);
    headers.emplace_back("Content-Type", type);
    headers.emplace_back(outcome_header, reply.ok ? "ok" : "error");
    return SchemeReply{status, std::move(type), std::move(headers), std::move(reply.body)};
}

} // namespace call_reply

void GtkBackend::on_call_request(WebKitURISchemeRequest* request) {
    using call_reply::answer;
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string_view method = method_text ? method_text : "";
    if (method == "OPTIONS") {
        auto headers = call_reply::cors_headers();
        headers.emplace_back("Access-Control-Allow-Headers", "*");
        headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
        finish_request(request, {200, "text/plain", std::move(headers), {}});
        return;
    }
    if (method != "POST") {
        finish_request(request, answer(405, Reply::malformed("only POST and OPTIONS are allowed")));
        return;
    }
    Window* window = window_by_webview(webkit_uri_scheme_request_get_web_view(request));
    if (!window || !window->bridge()) {
        finish_request(request, answer(500, Reply::malformed("no bridge for this web view")));
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto body = read_body(request);
    auto call =
        parse_call_request(webkit_uri_scheme_request_get_path(request), header_value(headers, "Content-Type"),
                           body, header_value(headers, call_reply::callback_header.c_str()),
                           header_value(headers, call_reply::error_header.c_str()),
                           header_value(headers, call_reply::key_header.c_str()));
    if (!call) {
        finish_request(request, answer(400, Reply::malformed(call.error())));
        return;
    }
    // The calling document's origin as WebKit states it for this cross-origin request. The web view's address
    // would not do: during a navigation it already names the destination, which a leaving document could
    // borrow. No Origin header (or "null") counts as a remote caller.
    call->url = std::string(header_value(headers, "Origin"));
    call->webview = window->webview_label();
    if (headers) {
        // The transport's own headers have been read above; the rest go to the command.
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                guarded("reading a call's headers", [&] {
                    for (const auto* own :
                         {&call_reply::callback_header, &call_reply::error_header, &call_reply::key_header}) {
                        if (g_ascii_strcasecmp(name, own->c_str()) == 0)
                            return;
                    }
                    static_cast<Headers*>(data)->emplace_back(name, value);
                });
            },
            &call->headers);
    }
    // The reply may come later, from the worker pool by way of the main thread.
    auto pending = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    window->bridge()->receive(std::move(*call), [pending](Reply reply) {
        finish_request(pending.get(), answer(200, std::move(reply)));
    });
}

void GtkBackend::on_posted_call(Window& window, std::string text) {
    auto call = parse_posted_call(text);
    if (!call) {
        // The texts of the parser are fixed single lines; the message itself is not echoed.
        notice("a posted call was dropped", call.error());
        return;
    }
    // Posted messages carry nothing of their document that a page could not forge: the origin is that of the
    // last committed load, and none while a navigation is under way, so a leaving document's calls count as
    // remote.
    call->url = window.committed_url();
    call->webview = window.webview_label();
    uint32_t callback = call->callback, error = call->error;
    std::string webview = window.webview_label();
    window.bridge()->receive(std::move(*call), [this, webview, callback, error](Reply reply) {
        std::string value;
        if (reply.kind == Reply::Kind::Json)
            value = reply.body;
        else if (reply.kind == Reply::Kind::Text)
            value = json(reply.body).dump(-1, ' ', false, json::error_handler_t::replace);
        else
            value = bytes_expression(reply.body);
        auto name = "_" + std::to_string(reply.ok ? callback : error);
        eval_impl(webview, "(() => { const f = window[\"" + name + "\"]; if (typeof f === \"function\") f(" +
                               value + "); else console.warn(\"QuorBel: the callback " + name +
                               " is gone; the page was probably reloaded while its command ran.\"); })()");
    });
}

} // namespace quorbel::gtk
