// The updater plug-in behind a real bridge over the recording platform: calls made the way the page makes
// them.
#pragma once

#include "Run.h"
#include "support/Call.h"
#include "support/RecordingPlatform.h"
#include "updater/Updater.h"

#include <optional>

namespace quorbel::testing {

template <typename PlatformType = RecordingPlatform> struct UpdaterHarness {
    PlatformType platform;
    std::shared_ptr<Plugin> updater;
    std::vector<std::shared_ptr<Plugin>> plugins;
    AppContext context;
    Bridge bridge;
    std::vector<std::string> args;

    explicit UpdaterHarness(UpdaterOptions options, std::vector<std::shared_ptr<Plugin>> more = {})
        : updater(make_updater_plugin(std::move(options))), plugins(with(updater, std::move(more))),
          context(build_app_context(catalogue_of(default_startup(0, nullptr).make_services()),
                                    embedded_config_text())),
          bridge(platform, context.grant) {
        for (auto& plugin : builtin_plugins({context.package, context.config.identifier}))
            bridge.add_plugin(std::move(plugin));
        for (auto& plugin : plugins)
            bridge.add_plugin(plugin);
        bridge.add_webview("main", "main");
    }

    // Whether initialize tells the plug-ins that the page has loaded, as the shell does right after.
    enum class PageLoad { Now, Later };

    // Initialises the plug-ins with `settings` as the updater's section and `version` as the application's.
    Result<> initialize(const nlohmann::json& settings, const std::string& version = "0.1.10",
                        PageLoad load = PageLoad::Now) {
        context.config.app_version = version;
        context.config.plugins["updater"] = settings;
        for (auto& plugin : plugins) {
            PluginInit init{context.config.plugin_settings(plugin->name()), context.config, platform, bridge,
                            args};
            TRY(plugin->initialize(init));
        }
        if (load == PageLoad::Now)
            page_loaded();
        return {};
    }

    // What the shell tells the services once the window's page has loaded.
    void page_loaded() {
        for (auto& plugin : plugins)
            plugin->on_page_loaded();
    }

    std::optional<Reply> call(std::string command, nlohmann::json body = nlohmann::json::object(),
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return call_and_wait(platform, bridge, page_request(bridge, std::move(command), std::move(body)),
                             limit);
    }

    // The messages delivered to channel `id` so far, in order, and whether its end marker came.
    struct ChannelLog {
        std::vector<nlohmann::json> messages;
        std::optional<uint32_t> end;
    };
    ChannelLog channel(uint32_t id) {
        ChannelLog log;
        auto prefix = "window[\"_" + std::to_string(id) + "\"]?.({";
        for (const auto& eval : platform.evals_snapshot()) {
            if (!eval.script.starts_with(prefix))
                continue;
            std::string_view rest(eval.script);
            rest.remove_prefix(prefix.size());
            if (rest.starts_with("end: true, index: ")) {
                log.end = static_cast<uint32_t>(std::stoul(std::string(rest.substr(18))));
            } else if (rest.starts_with("message: ")) {
                auto message = rest.substr(9, rest.rfind(", index: ") - 9);
                log.messages.push_back(nlohmann::json::parse(message));
            }
        }
        return log;
    }

  private:
    static std::vector<std::shared_ptr<Plugin>> with(std::shared_ptr<Plugin> first,
                                                     std::vector<std::shared_ptr<Plugin>> more) {
        more.insert(more.begin(), std::move(first));
        return more;
    }
};

// "ok: <body>" for a successful reply, else the rejection text.
inline std::string outcome(const std::optional<Reply>& reply) {
    if (!reply)
        return "<no reply>";
    if (reply->ok)
        return "ok: " + reply->body;
    if (reply->kind == Reply::Kind::Json)
        return nlohmann::json::parse(reply->body).get<std::string>();
    return reply->body;
}

} // namespace quorbel::testing
