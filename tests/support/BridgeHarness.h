// A bridge over the recording platform with the program's real grant and services, for tests that make calls the
// way the page does.
#pragma once

#include "Run.h"
#include "commands/Greet.h"
#include "support/RecordingPlatform.h"

#include <optional>

namespace quorbel::testing {

struct BridgeHarness {
    RecordingPlatform platform;
    AppContext context = build_app_context(catalogue_of(default_services()), embedded_config_text());
    Bridge bridge{platform, context.grant};

    static std::vector<std::shared_ptr<Plugin>> default_services()
    {
        return default_startup(0, nullptr).make_services();
    }

    BridgeHarness()
    {
        bridge.set_app_handler(handle_app_command);
        for (auto& plugin : builtin_plugins({context.package, context.config.identifier}))
            bridge.add_plugin(std::move(plugin));
        bridge.add_webview("main", "main");
    }

    CallRequest request(std::string command, Body body = nlohmann::json::object())
    {
        CallRequest r;
        r.command = std::move(command);
        r.body = std::move(body);
        r.key = bridge.call_key();
        r.url = "quorbel://localhost/";
        r.webview = "main";
        return r;
    }

    // Sends the call and waits for its reply (nullopt when none came, e.g. a dropped call).
    std::optional<Reply> call(CallRequest r, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto reply = std::make_shared<std::optional<Reply>>();
        bridge.receive(std::move(r), [reply](Reply got) { *reply = std::move(got); });
        platform.run_until([&] { return reply->has_value(); }, limit);
        return *reply;
    }

    std::optional<Reply> call(std::string command, Body body = nlohmann::json::object())
    {
        return call(request(std::move(command), std::move(body)));
    }
};

// The error text of a rejected reply, or "<ok: ...>" so a mismatch shows what came back.
inline std::string rejection(const std::optional<Reply>& reply)
{
    if (!reply)
        return "<no reply>";
    if (reply->ok)
        return "<ok: " + reply->body + ">";
    if (reply->kind == Reply::Kind::Json)
        return nlohmann::json::parse(reply->body).get<std::string>();
    return reply->body;
}

} // namespace quorbel::testing
