// A headless stand-in for the window: this build's configuration, update and process services behind the real
// bridge, driven the way the page's update prompt drives them. The end-to-end test copies it into a bundle
// and runs the copy, so that it updates and restarts itself.
#include "Run.h"
#include "services/Services.h"
#include "support/Call.h"
#include "support/RecordingPlatform.h"
#include "updater/Updater.h"

#include <cstdio>

using namespace quorbel;
using nlohmann::json;

namespace {

std::optional<Reply> call(testing::RecordingPlatform& platform, Bridge& bridge, std::string command,
                          json body) {
    return testing::call_and_wait(platform, bridge,
                                  testing::page_request(bridge, std::move(command), std::move(body)),
                                  std::chrono::minutes(5));
}

std::string text_of(const std::optional<Reply>& reply) {
    if (!reply)
        return "no reply";
    return (reply->ok ? "ok: " : "error: ") + reply->body;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv, argv + argc);
    auto context =
        build_app_context(catalogue_of(default_startup(argc, argv).make_services()), embedded_config_text());
    testing::RecordingPlatform platform;
    Bridge bridge(platform, context.grant);
    bridge.add_webview("main", "main");
    std::vector<std::shared_ptr<Plugin>> services{make_updater_plugin(), make_process_plugin()};
    for (auto& service : services) {
        bridge.add_plugin(service);
        PluginInit init{context.config.plugin_settings(service->name()), context.config, platform, bridge,
                        args};
        if (auto initialised = service->initialize(init); !initialised) {
            std::printf("initialise %s: %s\n", service->name().c_str(), initialised.error().text().c_str());
            return 101;
        }
    }
    for (auto& service : services)
        service->on_page_loaded();

    auto check = call(platform, bridge, "plugin:updater|check", json::object());
    std::printf("check: %s\n", text_of(check).c_str());
    if (!check || !check->ok || check->body == "null")
        return 1;
    auto rid = json::parse(check->body)["rid"];
    constexpr uint32_t channel = 7;
    auto install = call(platform, bridge, "plugin:updater|download_and_install",
                        {{"onEvent", "__CHANNEL__:" + std::to_string(channel)}, {"rid", rid}});
    auto prefix = "window[\"_" + std::to_string(channel) + "\"]?.({message: ";
    for (const auto& eval : platform.evals_snapshot()) {
        if (eval.script.starts_with(prefix))
            std::printf(
                "event: %s\n",
                eval.script.substr(prefix.size(), eval.script.rfind(", index: ") - prefix.size()).c_str());
    }
    std::printf("install: %s\n", text_of(install).c_str());
    if (!install || !install->ok)
        return 1;
    std::printf("restart: %s\n",
                text_of(call(platform, bridge, "plugin:process|restart", json::object())).c_str());

    // The event loop has ended: the shell cleans up and tells the services; the restart never comes back.
    bridge.clean_up();
    for (auto& service : services)
        service->on_exit();
    std::printf("still running after the restart\n");
    return 1;
}
