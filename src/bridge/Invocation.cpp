/*
 * Looks up a call's arguments and carries its reply back. The templates arg and optional_arg rest
 * on lookup, and the handler's result goes to respond, which shapes a Reply and hands it to the
 * sink. The sink doubles as the mark that an answer is still due: respond and defer both empty it.
 */
#include "bridge/Invocation.h"

#include "bridge/Bridge.h"
#include "platform/Platform.h"

#include <thread>

namespace quorbel {

using nlohmann::json;

Invocation::Invocation(Bridge& bridge, CallRequest request, std::shared_ptr<WebviewContext> webview,
                       std::vector<AccessEntry> access, ReplySink sink, std::string bare_command)
    : m_bridge(&bridge), m_request(std::move(request)), m_webview(std::move(webview)),
      m_access(std::move(access)), m_sink(std::move(sink)), m_command(std::move(bare_command)) {}

std::string Invocation::args_error(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + std::string(reason);
}

// Gives a failure, a pointer into the request's body, or nullptr for an absent optional key. The
// pointer holds only while this object keeps its body. A body that is JSON but no object counts as
// having no keys, and a key holding null counts as found.
Result<const json*> Invocation::lookup(std::string_view key, Required required) const {
    if (std::holds_alternative<Bytes>(m_request.body))
        return failure(args_error(key, "command " + m_command + " expected a value for key " +
                                           std::string(key) + " but the IPC call used a bytes payload"));
    if (key.empty() && required == Required::Yes)
        return failure(args_error(key, "command " + m_command +
                                           " has an argument with no name with a non-optional value"));
    const json& body = std::get<json>(m_request.body);
    if (body.is_object()) {
        if (auto it = body.find(key); it != body.end())
            return &*it;
    }
    if (required == Required::Yes)
        return failure(args_error(key, "command " + m_command + " missing required key " + std::string(key)));
    return nullptr;
}

Result<Channel> Invocation::channel_arg(std::string_view key) const {
    auto text = TRY(arg<std::string>(key));
    auto id = parse_channel_text(text);
    if (!id)
        return failure("invalid channel value `" + text + "`, expected a string in the `" +
                       std::string(wire::channel_prefix) + "ID` format");
    // Bound to the calling web view's label, so messages go to the page that made the call.
    return Channel(*m_bridge, m_webview->label, *id);
}

std::function<void(Result<Response>)> Invocation::defer() {
    // The copy must be made before the sink is cleared, or it could not answer either. It is
    // shared because std::function can be copied, and all copies must use up the same sink.
    auto later = std::make_shared<Invocation>(*this);
    m_sink = nullptr;
    return [later](Result<Response> result) { later->respond(std::move(result)); };
}

void Invocation::respond(Result<Response> result) {
    Reply reply;
    if (!result)
        reply = Reply::error(result.error().text());
    else if (auto* bytes = std::get_if<Bytes>(&*result))
        reply = Reply{true, Reply::Kind::Bytes, std::string(bytes->begin(), bytes->end())};
    else if (auto* text = std::get_if<JsonText>(&*result))
        reply = Reply::json_ok(std::move(text->text));
    else
        reply = Reply::json_ok(json_text(std::get<json>(*result)));
    // Empty after defer or an earlier answer; this test is what drops a second reply.
    if (!m_sink)
        return;
    auto sink = std::move(m_sink);
    // A moved-from std::function has an unspecified state, so it is cleared by hand, and before
    // the sink runs.
    m_sink = nullptr;
    // The sink must run on the main thread, so an answer from a worker is dispatched there.
    if (std::this_thread::get_id() == m_bridge->m_main_thread)
        sink(std::move(reply));
    else
        m_bridge->platform().dispatch(
            [sink = std::move(sink), reply = std::move(reply)]() mutable { sink(std::move(reply)); });
}

} // namespace quorbel
