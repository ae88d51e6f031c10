// A bridge over the recording platform with the program's real grant and services, for tests that make calls
// the way the page does.
#pragma once

#include "Run.h"
#include "commands/Greet.h"
#include "support/Call.h"
#include "support/RecordingPlatform.h"

#include <optional>

namespace quorbel::testing {

struct BridgeHarness {
    RecordingPlatform platform;
    AppContext context = build_app_context(catalogue_of(default_services()), embedded_config_text());
    Bridge bridge{platform, context.grant};

    static std::vector<std::shared_ptr<Plugin>> default_services() {
        return default_startup(0, nullptr).make_services();
    }

    BridgeHarness() {
        bridge.set_app_handler(handle_app_command);
        for (auto& plugin : builtin_plugins({context.package, context.config.identifier}))
            bridge.add_plugin(std::move(plugin));
        bridge.add_webview("main", "main");
    }

    CallRequest request(std::string command, Body body = nlohmann::json::object()) {
        return page_request(bridge, std::move(command), std::move(body));
    }

    // Sends the call and waits for its reply (nullopt when none came, e.g. a dropped call).
    std::optional<Reply> call(CallRequest r, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return call_and_wait(platform, bridge, std::move(r), limit);
    }

    std::optional<Reply> call(std::string command, Body body = nlohmann::json::object()) {
        return call(request(std::move(command), std::move(body)));
    }
};

// The error text of a rejected reply, or "<ok: ...>" so a mismatch shows what came back.
inline std::string rejection(const std::optional<Reply>& reply) {
    if (!reply)
        return "<no reply>";
    if (reply->ok)
        return "<ok: " + reply->body + ">";
    if (reply->kind == Reply::Kind::Json)
        return nlohmann::json::parse(reply->body).get<std::string>();
    return reply->body;
}

} // namespace quorbel::testing
