// quorbel-install, the installation helper that the elevation program starts (updater/install/Helper.h), and
// the watcher of the next release's first start, which a restart starts from the kept bundle without rights
// (updater/core/Watch.h): its configuration is the one compiled into the program beside it.
#include "app/Config.h"
#include "base/Notice.h"
#include "updater/check/Settings.h"
#include "updater/core/Watch.h"
#include "updater/install/Helper.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#ifdef QUORBEL_INSTALL_TEST_HOOKS
#include <csignal>
#endif

#ifndef QUORBEL_PROGRAM_NAME
#error "QUORBEL_PROGRAM_NAME names the application's program beside the helper"
#endif

namespace {

using namespace quorbel;
using namespace quorbel::updater;

Result<HelperConfig> compiled_in() {
    auto config = TRY(Config::parse(embedded_config_text()));
    auto settings = parse_settings(config.plugin_settings("updater"));
    if (!settings)
        return failure("the compiled-in configuration's plugins.updater: " + settings.error());
    return HelperConfig{config.app_name, config.identifier, config.app_version, QUORBEL_PROGRAM_NAME,
                        settings->trusted_pubkeys()};
}

#ifdef QUORBEL_INSTALL_TEST_HOOKS
// Test builds only (never a product's, which runs as root): the fault tests stop or kill the helper before a
// step by its name (QUORBEL_INSTALL_STOP_AT, QUORBEL_INSTALL_KILL_AT) and take the two-step swap
// (QUORBEL_INSTALL_TWO_STEP).
void at_step(std::string_view step) {
    auto at = [&](const char* name) {
        const char* value = std::getenv(name);
        return value && step == value;
    };
    if (at("QUORBEL_INSTALL_STOP_AT"))
        std::raise(SIGSTOP);
    if (at("QUORBEL_INSTALL_KILL_AT"))
        std::raise(SIGKILL);
}

InstallOptions test_options() {
    InstallOptions options;
    options.atomic_exchange = std::getenv("QUORBEL_INSTALL_TWO_STEP") == nullptr;
    options.before_step = [](InstallStep step) { at_step(install_step_name(step)); };
    return options;
}

WatchOptions watch_options() {
    return {at_step};
}
#else
InstallOptions test_options() {
    return {};
}

WatchOptions watch_options() {
    return {};
}
#endif

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() > 1 && args[1] == watch_command) {
        auto watch = [&]() -> Result<int> {
            auto config = TRY(compiled_in());
            auto request = TRY(parse_watch_argv(args));
            return watch_trial(config, request, watch_options());
        }();
        if (watch)
            return *watch;
        write_error_line(std::string(helper_name) + ": " + watch.error());
        return 1;
    }
    auto result = [&]() -> Result<> {
        auto config = TRY(compiled_in());
        auto request = TRY(parse_helper_argv(args));
        return run_helper(config, request, test_options());
    }();
    if (result)
        return 0;
    write_error_line(std::string(helper_name) + ": " + result.error());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        write_error_line(std::string(helper_name) + ": " + error.what());
    } catch (...) {
        write_error_line(std::string(helper_name) + ": an unexpected error");
    }
    return 1;
}
