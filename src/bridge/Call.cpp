#include "bridge/Call.h"

#include "base/Text.h"
#include "bridge/Json.h"

#include <charconv>

namespace quorbel {

using nlohmann::json;

Reply Reply::error(std::string_view message) { return {false, Kind::Json, json_text(json(std::string(message)))}; }

std::optional<PluginCommand> split_command_name(std::string_view name)
{
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix))
        return std::nullopt;
    name.remove_prefix(prefix.size());
    auto bar = name.find('|');
    if (bar == std::string_view::npos)
        return PluginCommand{name, {}};
    auto command = name.substr(bar + 1);
    return PluginCommand{name.substr(0, bar), command.substr(0, command.find('|'))};
}

std::optional<uint32_t> parse_channel_text(std::string_view text)
{
    if (!text.starts_with(wire::channel_prefix))
        return std::nullopt;
    text.remove_prefix(wire::channel_prefix.size());
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return parse_u32(text);
}

Result<CallRequest> parse_call_request(std::string_view path, std::string_view content_type, std::string_view body,
                                       std::string_view callback, std::string_view error, std::string_view key)
{
    CallRequest request;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    request.command = percent_decode(path);
    auto callback_id = parse_u32(callback);
    if (!callback_id)
        return failure(callback.empty() ? "missing " + std::string(wire::callback_header) + " header"
                                        : std::string(wire::callback_header) + " header value must be a number");
    auto error_id = parse_u32(error);
    if (!error_id)
        return failure(error.empty() ? "missing " + std::string(wire::error_header) + " header"
                                     : std::string(wire::error_header) + " header value must be a number");
    request.callback = *callback_id;
    request.error = *error_id;
    request.key = std::string(key);
    auto mime = content_type.substr(0, content_type.find(';'));
    while (mime.ends_with(' '))
        mime.remove_suffix(1);
    if (mime == "application/json") {
        json parsed = json::parse(body, nullptr, false);
        if (parsed.is_discarded())
            return failure("the call's body is not valid JSON");
        request.body = std::move(parsed);
    } else if (mime == "application/octet-stream") {
        request.body = Bytes(body.begin(), body.end());
    } else {
        return failure("content type `" + std::string(mime) + "` is not implemented");
    }
    return request;
}

Result<CallRequest> parse_posted_call(std::string_view text)
{
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return failure("the posted call is not a JSON object");
    CallRequest request;
    auto cmd = message.find("cmd");
    auto callback = message.find("callback");
    auto error = message.find("error");
    auto key = message.find("invokeKey");
    if (cmd == message.end() || !cmd->is_string())
        return failure("the posted call has no command name");
    if (callback == message.end() || !callback->is_number_unsigned() || *callback > UINT32_MAX ||
        error == message.end() || !error->is_number_unsigned() || *error > UINT32_MAX)
        return failure("the posted call has no valid callback ids");
    request.command = cmd->get<std::string>();
    request.callback = callback->get<uint32_t>();
    request.error = error->get<uint32_t>();
    if (key != message.end() && key->is_string())
        request.key = key->get<std::string>();
    json payload = message.value("payload", json::object());
    json options = message.value("options", json::object());
    if (!options.is_object())
        options = json::object();
    if (options.value("bytes", false)) {
        if (!payload.is_array())
            return failure("a bytes payload must be a sequence of bytes");
        Bytes bytes;
        bytes.reserve(payload.size());
        for (const auto& b : payload) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
                return failure("a bytes payload must be a sequence of bytes");
            bytes.push_back(b.get<uint8_t>());
        }
        request.body = std::move(bytes);
    } else {
        request.body = std::move(payload);
    }
    if (auto headers = options.find("headers"); headers != options.end() && headers->is_object()) {
        for (const auto& [name, value] : headers->items()) {
            if (value.is_string())
                request.headers.emplace_back(name, value.get<std::string>());
        }
    }
    return request;
}

std::optional<uint32_t> parse_u32(std::string_view text)
{
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace quorbel
