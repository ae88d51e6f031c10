// Channels: ordered streams of messages from a command to a page callback.
#pragma once

#include "bridge/Call.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace quorbel {

class Bridge;

// A stream of messages to a page callback; copies share one counter, and the last copy sends the end marker.
class Channel {
  public:
    Channel(Bridge&, std::string webview, uint32_t id);
    // Sends a JSON value (delivered inline under 8192 bytes of text, else fetched by the page).
    void send(const nlohmann::json&);
    void send_json_text(std::string text);
    // Sends raw bytes (inline under 1024 bytes); the page receives an ArrayBuffer.
    void send_bytes(Bytes);

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quorbel
