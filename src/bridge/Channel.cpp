#include "bridge/Channel.h"

#include "base/Json.h"
#include "bridge/Bridge.h"
#include "platform/Platform.h"

#include <atomic>

namespace quorbel {

using nlohmann::json;

struct Channel::State {
    State(Bridge* bridge, std::string webview, uint32_t id)
        : bridge(bridge), webview(std::move(webview)), id(id) {}

    Bridge* bridge;
    std::string webview;
    uint32_t id;
    std::atomic<uint32_t> counter{0};

    ~State() {
        bridge->platform().eval(webview, "window[\"_" + std::to_string(id) + "\"]?.({end: true, index: " +
                                             std::to_string(counter.load()) + "})");
    }

    void deliver(uint32_t index, std::string message_expression) {
        bridge->platform().eval(webview, "window[\"_" + std::to_string(id) + "\"]?.({message: " +
                                             message_expression + ", index: " + std::to_string(index) + "})");
    }

    // Out of line, and the string taken by reference, on purpose: moved right after the size test of
    // send_json_text, GCC 12 under LTO follows a string it knows to be over 8 KiB into the short-string
    // branch of the move constructor (never taken for that size) and warns of an overflow there, a false
    // positive of -Wstringop-overflow that no pragma reaches under LTO.
    [[gnu::noinline]] void deliver_fetched_json(uint32_t index, std::string&& text) {
        deliver_fetched(index, Reply::json_ok(std::move(text)));
    }

    void deliver_fetched(uint32_t index, Reply body) {
        auto data_id = bridge->queue_channel_data(std::move(body));
        bridge->platform().eval(
            webview, "window.__QUORBEL_INTERNALS__.invoke(" + js_string_literal(wire::channel_fetch_command) +
                         ", null, {headers: {" + js_string_literal(wire::channel_id_header) + ": \"" +
                         std::to_string(data_id) + "\"}}).then((m) => window[\"_" + std::to_string(id) +
                         "\"]?.({message: m, index: " + std::to_string(index) + "})).catch(console.error)");
    }
};

Channel::Channel(Bridge& bridge, std::string webview, uint32_t id)
    : m_state(std::make_shared<State>(&bridge, std::move(webview), id)) {}

void Channel::send(const json& value) {
    send_json_text(json_text(value));
}

void Channel::send_json_text(std::string text) {
    auto index = m_state->counter.fetch_add(1);
    if (text.size() < 8192)
        m_state->deliver(index, text);
    else
        m_state->deliver_fetched_json(index, std::move(text));
}

void Channel::send_bytes(Bytes bytes) {
    auto index = m_state->counter.fetch_add(1);
    if (bytes.size() < 1024) {
        std::string expression = "new Uint8Array([";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i)
                expression += ',';
            expression += std::to_string(bytes[i]);
        }
        m_state->deliver(index, expression + "]).buffer");
    } else {
        m_state->deliver_fetched(index,
                                 Reply{true, Reply::Kind::Bytes, std::string(bytes.begin(), bytes.end())});
    }
}

} // namespace quorbel
