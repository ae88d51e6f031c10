/*
 * Starts the application, runs it and winds it down. The bridge is created first, then the menu is
 * installed, the services are registered and initialised, and the event loop runs; the windows are
 * created once the loop reports ready. The menu, the windows and the exit steps all work on the
 * same list of services. After the loop, the bridge is cleaned up and each service is told of the
 * exit in turn.
 */
#include "shell/Shell.h"

#include "base/StartMarks.h"
#include "bridge/Bridge.h"
#include "bridge/PageScripts.h"
#include "shell/PageServer.h"

#include <algorithm>
#include <utility>

namespace quorbel {

namespace {

ShellFailure running_failure(std::string_view description) {
    return {"error while running orvix application: " + std::string(description)};
}

} // namespace

// The first match wins: the development server in development builds, then a page directory
// setting that is itself a URL, then a window URL that is complete. Otherwise the window's page is
// placed under the page origin.
std::string start_url_of(const WindowConfig& window, const Config& config) {
#ifdef QUORBEL_DEV
    if (config.build.dev_server_url)
        return *config.build.dev_server_url;
#endif
    if (config.build.page_files_dir.find("://") != std::string::npos)
        return config.build.page_files_dir;
    if (window.url.find("://") != std::string::npos)
        return window.url;
    // The default page is served at the root; any other page name is a path under the page origin.
    std::string origin(wire::page_origin);
    return window.url == "index.html" ? origin + "/" : origin + "/" + window.url;
}

tl::expected<int, ShellFailure> run_shell(Backend& backend, AppContext context, ShellOptions options) {
    Bridge bridge(backend, context.grant);
    bridge.set_app_handler(options.app_handler);
    if (!context.config.windows.empty()) {
        auto start = start_url_of(context.config.windows.front(), context.config);
        bridge.add_local_origin(start.substr(0, start.find('/', start.find("://") + 3)));
    }

    // Each item of the core's goes to the first service that offers it.
    CoreMenu core_menu;
    for (auto command : {MenuCommand::CheckForUpdates, MenuCommand::GoBack}) {
        if (std::ranges::any_of(options.plugins, [&](const auto& plugin) { return plugin->offers(command); }))
            core_menu.items.push_back(command);
    }
    // The menu callbacks hold their own copy of the list, whose shared pointers keep the services
    // alive as long as the menu may call them.
    core_menu.choose = [plugins = options.plugins](MenuCommand command, std::optional<std::string> window) {
        auto plugin = std::ranges::find_if(plugins, [&](const auto& p) { return p->offers(command); });
        if (plugin != plugins.end())
            (*plugin)->on_menu_command(command, std::move(window));
    };
    core_menu.label = [plugins = options.plugins](MenuCommand command) -> std::optional<std::string> {
        auto plugin = std::ranges::find_if(plugins, [&](const auto& p) { return p->offers(command); });
        return plugin != plugins.end() ? (*plugin)->menu_label(command) : std::nullopt;
    };
    if (auto menu = backend.install_default_menu(
            {context.package.name, context.package.version, context.window_icon}, std::move(core_menu));
        !menu)
        return tl::unexpected(running_failure(menu.error().text()));

    std::vector<std::string> builtin_scripts;
    for (auto& plugin : builtin_plugins({context.package, context.config.identifier})) {
        // The scripts are collected before the plugin is moved into the bridge, as the pointer is
        // no longer usable afterwards.
        std::ranges::copy(plugin->start_scripts(), std::back_inserter(builtin_scripts));
        bridge.add_plugin(std::move(plugin));
    }
    for (auto& plugin : options.plugins) {
        bridge.add_plugin(plugin);
        PluginInit init{context.config.plugin_settings(plugin->name()), context.config, backend, bridge,
                        options.args};
        // The first service that fails ends the start, before the loop runs and a window exists.
        if (auto initialised = plugin->initialize(init); !initialised)
            return tl::unexpected(running_failure(initialised.error().text()));
    }
    start_marks::mark("services");

    // The services hear once, when the first page has loaded, that the window is up.
    bool page_loaded = false;
    auto on_page_loaded = [&] {
        // Every window reports each of its loads here, reloads included; the exchange lets only
        // the first through.
        if (std::exchange(page_loaded, true))
            return;
        for (auto& plugin : options.plugins)
            plugin->on_page_loaded();
    };
    // Runs inside run_event_loop, so the references to locals, here and in the window callbacks,
    // hold while the loop runs.
    auto ready = [&]() -> Result<> {
        for (const auto& window : context.config.windows) {
            if (!window.create)
                continue;
            if (!has_only_label_characters(window.label))
                return failure(
                    "Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
            bridge.add_webview(window.label, window.label);
            WebviewSetup setup;
            setup.window_label = window.label;
            setup.webview_label = window.label;
            setup.start_url = start_url_of(window, context.config);
            auto freeze =
                context.config.security.freeze_object_prototype ? FreezePrototype::Yes : FreezePrototype::No;
            // Scripts run in list order: the bridge's first, then those of the services, then the
            // built-in ones.
            setup.start_scripts = bridge_start_scripts(bridge.call_key(), window.label, window.label, freeze);
            for (const auto& plugin : options.plugins)
                std::ranges::copy(plugin->start_scripts(), std::back_inserter(setup.start_scripts));
            std::ranges::copy(builtin_scripts, std::back_inserter(setup.start_scripts));
            setup.serve_page = [&security = context.config.security](const PageRequest& request) {
                return serve_page(request, security);
            };
            setup.bridge = &bridge;
            setup.loaded = on_page_loaded;
            TRY(backend.create_window(window, setup));
        }
        start_marks::mark("web context and view");
        // With no window to create, no load would ever be reported, so the services are told at
        // once.
        if (std::ranges::none_of(context.config.windows, [](const auto& window) { return window.create; }))
            on_page_loaded();
        // The application's own set-up step is empty.
        return {};
    };
    auto status = backend.run_event_loop(ready);
    if (!status)
        return tl::unexpected(ShellFailure{"Failed to setup app: " + status.error()});
    // Has to come before on_exit, which may not return: after a restart request, the process
    // service in Process.cpp starts the program again and ends this process there. Services later
    // in the list are then not called.
    bridge.clean_up();
    for (auto& plugin : options.plugins)
        plugin->on_exit();
    return *status;
}

} // namespace quorbel
