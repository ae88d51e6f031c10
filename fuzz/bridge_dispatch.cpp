// A call from the page through the program's real grant and dispatch into each command's argument decoding:
// the configuration, access rules and services of the program, over the recording platform (no window, no
// dialogs, nothing started). The updater's endpoint is a closed local port and its program path is nowhere,
// so no input reaches the network or a folder.
//
// Input: one flags byte, then the call. Flags bit 0: the call comes from a remote page; bit 1: from a web
// view that does not exist; bit 2: the call is a posted message (the rest is its JSON text), otherwise the
// rest is the call scheme's path, content type and body, separated by NUL bytes.
#include "FuzzInput.h"
#include "Run.h"
#include "commands/Greet.h"
#include "services/Services.h"
#include "support/RecordingPlatform.h"
#include "updater/Updater.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

using namespace quorbel;

namespace {

struct Program {
    testing::RecordingPlatform platform;
    std::vector<std::shared_ptr<Plugin>> services{
        make_updater_plugin({"/nonexistent/quorbel/quorbel", std::nullopt}),
        make_opener_plugin(OpenLinks::Yes), make_dialog_plugin(), make_process_plugin()};
    AppContext context;
    std::unique_ptr<Bridge> bridge;

    Program() : context(build_app_context(catalogue_of(services), embedded_config_text())) {
        context.config.plugins["updater"]["endpoints"] = {"https://127.0.0.1:1/latest.json"};
        bridge = std::make_unique<Bridge>(platform, context.grant);
        bridge->set_app_handler(handle_app_command);
        for (auto& plugin : builtin_plugins({context.package, context.config.identifier}))
            bridge->add_plugin(std::move(plugin));
        for (auto& service : services) {
            bridge->add_plugin(service);
            PluginInit init{
                context.config.plugin_settings(service->name()), context.config, platform, *bridge, {}};
            if (!service->initialize(init))
                __builtin_trap();
        }
        bridge->add_webview("main", "main");
    }

    // What the platform recorded is dropped, so that memory stays flat over millions of calls.
    void forget() {
        platform.run_pending();
        std::lock_guard lock(platform.m_mutex);
        platform.evals.clear();
        platform.messages.clear();
        platform.choosers.clear();
        platform.spawned.clear();
        platform.revealed.clear();
        platform.exit_requests.clear();
        platform.progress.clear();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Listeners and resources that calls leave behind grow with every call: a fresh program now and then.
    static std::unique_ptr<Program> program;
    static unsigned calls = 0;
    if (!program || ++calls % 4096 == 0)
        program = std::make_unique<Program>();
    if (size == 0)
        return 0;
    auto flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    Result<CallRequest> request = failure("");
    if (flags & 4) {
        request = parse_posted_call(rest);
    } else {
        auto path = fuzz::next_field(rest);
        auto type = fuzz::next_field(rest);
        request = parse_call_request(path, type, rest, "1", "2", program->bridge->call_key());
    }
    if (!request)
        return 0;
    request->key = program->bridge->call_key();
    request->url = (flags & 1) ? "http://127.0.0.1:9/" : "quorbel://localhost/";
    request->webview = (flags & 2) ? "other" : "main";

    auto replied = std::make_shared<bool>(false);
    program->bridge->receive(std::move(*request), [replied](Reply) { *replied = true; });
    program->platform.run_until([&] { return *replied; }, std::chrono::seconds(2));
    program->forget();
    return 0;
}
