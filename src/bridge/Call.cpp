/*
 * Turns the input of both transports into a CallRequest, and splits command names and channel
 * texts into their parts. parse_call_request gets path, content type, body and header values
 * already separated, while parse_posted_call takes the same fields out of one JSON message. Each
 * wraps an inner reader that returns expected errors as text, and turns an exception into one
 * fixed text. The key is only carried along, not compared here, and the command is not looked up.
 * `url` and `webview` keep their defaults, so they are the caller's to fill in.
 */
#include "bridge/Call.h"

#include "base/Json.h"
#include "base/Text.h"

namespace quorbel {

using nlohmann::json;

// The message becomes a quoted and escaped JSON string, so the page parses an error body the same
// way as a result.
Reply Reply::error(std::string_view message) {
    return {false, Kind::Json, json_text(json(std::string(message)))};
}

// Both views point into the storage behind `name`, so the caller must keep that text alive while
// it uses the result. "plugin:path|join|x" gives "path" and "join"; "plugin:path" gives "path" and
// an empty command, not nullopt.
std::optional<PluginCommand> split_command_name(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos)
        return PluginCommand{name, {}};
    auto command = name.substr(bar + 1);
    // Without a second bar, find returns npos and substr keeps the whole rest.
    return PluginCommand{name.substr(0, bar), command.substr(0, command.find('|'))};
}

std::optional<uint32_t> parse_channel_text(std::string_view text) {
    if (!text.starts_with(wire::channel_prefix))
        return std::nullopt;
    text.remove_prefix(wire::channel_prefix.size());
    // Drops one sign at most: "+7" leaves "7", but "++7" still hands "+7" to parse_decimal.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return parse_decimal<uint32_t>(text);
}

namespace {

// Checks run in a fixed order: callback id, error id, content type, then body. The first failure
// is the one returned, so a call with several faults reports only the earliest.
Result<CallRequest> read_call_request(std::string_view path, std::string_view content_type,
                                      std::string_view body, std::string_view callback,
                                      std::string_view error, std::string_view key) {
    CallRequest request;
    // Slashes are dropped before decoding, so a slash written as %2F at the start stays part of
    // the command.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    request.command = percent_decode(path);
    auto callback_id = parse_decimal<uint32_t>(callback);
    // An empty and a malformed value both end up here; the test for empty only picks the message.
    if (!callback_id)
        return failure(callback.empty()
                           ? "missing " + std::string(wire::callback_header) + " header"
                           : std::string(wire::callback_header) + " header value must be a number");
    auto error_id = parse_decimal<uint32_t>(error);
    if (!error_id)
        return failure(error.empty() ? "missing " + std::string(wire::error_header) + " header"
                                     : std::string(wire::error_header) + " header value must be a number");
    request.callback = *callback_id;
    request.error = *error_id;
    request.key = std::string(key);
    // Cuts off parameters and the spaces before them: "application/json ; charset=utf-8" becomes
    // "application/json". The comparison below is case-sensitive.
    auto mime = content_type.substr(0, content_type.find(';'));
    while (mime.ends_with(' '))
        mime.remove_suffix(1);
    if (mime == "application/json") {
        request.body = TRY(parse_untrusted_json(body, "the call's body"));
    } else if (mime == "application/octet-stream") {
        request.body = Bytes(body.begin(), body.end());
    } else {
        return failure("content type `" + std::string(mime) + "` is not implemented");
    }
    return request;
}

} // namespace

Result<CallRequest> parse_call_request(std::string_view path, std::string_view content_type,
                                       std::string_view body, std::string_view callback,
                                       std::string_view error, std::string_view key) {
    try {
        return read_call_request(path, content_type, body, callback, error, key);
    } catch (const std::exception&) {
        return failure("the call could not be read");
    }
}

namespace {

// The parser stores a non-negative integer as unsigned, so -1, 1.0 and "1" all fail the first
// test. That test must come first, since get would throw on a string. 4294967295 passes and
// 4294967296 does not.
bool is_u32(const json& value) {
    return value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX;
}

Result<CallRequest> read_posted_call(std::string_view text) {
    // The argument sits one level below the message itself.
    if (nests_deeper_than(text, max_json_depth + 1))
        return failure("the posted call nests arrays and objects deeper than " +
                       std::to_string(max_json_depth) + " levels");
    auto parsed = TRY(parse_untrusted_json(text, "the posted call", max_json_depth + 1));
    if (!parsed.is_object())
        return failure("the posted call is not a JSON object");
    // A mutable reference to the underlying map, so that strings and payload can be moved out
    // instead of copied. The pointers that `field` returns lead into `parsed` and must not outlive
    // it.
    auto& message = parsed.get_ref<json::object_t&>();
    auto field = [&](const char* name) -> json* {
        auto it = message.find(name);
        return it == message.end() ? nullptr : &it->second;
    };
    CallRequest request;
    json* cmd = field("cmd");
    json* callback = field("callback");
    json* error = field("error");
    if (!cmd || !cmd->is_string())
        return failure("the posted call has no command name");
    if (!callback || !is_u32(*callback) || !error || !is_u32(*error))
        return failure("the posted call has no valid callback ids");
    request.command = std::move(cmd->get_ref<std::string&>());
    request.callback = static_cast<uint32_t>(callback->get<uint64_t>());
    request.error = static_cast<uint32_t>(error->get<uint64_t>());
    // A missing or non-string key is no failure here: request.key just stays empty.
    if (json* key = field("invokeKey"); key && key->is_string())
        request.key = std::move(key->get_ref<std::string&>());
    // Options of any other shape, or members of the wrong type, count as absent.
    json* options = field("options");
    if (options && !options->is_object())
        options = nullptr;
    auto option = [&](const char* name) -> json* {
        if (!options)
            return nullptr;
        auto& object = options->get_ref<json::object_t&>();
        auto it = object.find(name);
        return it == object.end() ? nullptr : &it->second;
    };
    json* payload = field("payload");
    json* bytes_flag = option("bytes");
    // JSON has no byte type, so a byte buffer comes as an array of numbers with this flag set: [1,
    // 255] becomes two bytes, while [256], [-1] or [1.0] is refused. Without a flag of true, the
    // same array stays JSON.
    if (bytes_flag && bytes_flag->is_boolean() && bytes_flag->get<bool>()) {
        if (!payload || !payload->is_array())
            return failure("a bytes payload must be a sequence of bytes");
        Bytes bytes;
        bytes.reserve(payload->size());
        for (const auto& b : *payload) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
                return failure("a bytes payload must be a sequence of bytes");
            bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
        }
        request.body = std::move(bytes);
    } else {
        // A missing payload becomes an empty object, so a handler's lookup reports a missing key.
        // A payload of null is present and stays null.
        request.body = payload ? std::move(*payload) : json::object();
    }
    if (json* headers = option("headers"); headers && headers->is_object()) {
        // The map yields names in sorted order, not in the order the page wrote them, and entries
        // whose value is no string are left out.
        for (auto& [name, value] : headers->get_ref<json::object_t&>()) {
            if (value.is_string())
                request.headers.emplace_back(name, std::move(value.get_ref<std::string&>()));
        }
    }
    return request;
}

} // namespace

Result<CallRequest> parse_posted_call(std::string_view text) {
    // Total: a message of any shape becomes a call or a reason, never an exception.
    try {
        return read_posted_call(text);
    } catch (const std::exception&) {
        return failure("the posted call could not be read");
    }
}

} // namespace quorbel
