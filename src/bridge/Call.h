// A call as the transports hand it over, its reply, and the parsers of both transports' requests.
#pragma once

#include "base/Result.h"
#include "bridge/Wire.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorbel {

using Bytes = std::vector<uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A call's argument: JSON text parsed, or raw bytes when the page passed a byte buffer.
using Body = std::variant<nlohmann::json, Bytes>;

// A call as the transport hands it over.
struct CallRequest {
    std::string command;
    Body body = nlohmann::json::object();
    uint32_t callback = 0;
    uint32_t error = 0;
    std::string key;
    std::string url; // the calling page's URL
    std::string webview = "main";
    Headers headers; // extra request headers
};

struct Reply {
    enum class Kind { Json, Text, Bytes };
    bool ok = true;
    Kind kind = Kind::Json;
    std::string body;

    static Reply json_ok(std::string text) { return {true, Kind::Json, std::move(text)}; }
    static Reply error(std::string_view message); // a JSON string
    static Reply malformed(std::string text) { return {false, Kind::Text, std::move(text)}; }
};

// Called once with the reply, on the main thread.
using ReplySink = std::function<void(Reply)>;

// Parses the pieces of a call request from the primary transport; the error is the plain-text reply.
// Pure and total: safe to call with any bytes.
Result<CallRequest> parse_call_request(std::string_view path, std::string_view content_type,
                                       std::string_view body, std::string_view callback,
                                       std::string_view error, std::string_view key);

// Parses a call posted by the fallback path (a JSON document); same contract as above.
Result<CallRequest> parse_posted_call(std::string_view json_text);

// Splits "plugin:NAME|CMD" (anything after a second "|" is ignored); nullopt for application commands.
struct PluginCommand {
    std::string_view plugin;
    std::string_view command;
};
std::optional<PluginCommand> split_command_name(std::string_view name);

// Parses "__CHANNEL__:" + decimal u32 (a leading "+" is accepted).
std::optional<uint32_t> parse_channel_text(std::string_view);

} // namespace quorbel
