// The window shell's application: built-in services, registered services, the event loop and the windows.
#pragma once

#include "app/Acl.h"
#include "app/Config.h"
#include "bridge/Builtins.h"
#include "bridge/Plugin.h"
#include "shell/Backend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorbel {

// Everything built once before the event loop, read-only afterwards.
struct AppContext {
    Config config;
    std::shared_ptr<const Grant> grant;
    Catalogue catalogue;
    PackageInfo package;
    std::vector<uint8_t> window_icon; // 32 x 32 RGBA
};

struct ShellOptions {
    std::vector<std::shared_ptr<Plugin>> plugins; // registered services, in order
    AppCommandHandler app_handler;
    std::vector<std::string> args;
};

// Builds the application on `backend` and runs it. Returns the exit status, or the failure text of a fatal
// path: "error while running orvix application: ..." or "Failed to setup app: ...".
struct ShellFailure {
    std::string text;
};
tl::expected<int, ShellFailure> run_shell(Backend&, AppContext, ShellOptions);

// The page origin and start address of a window entry.
std::string start_url_of(const WindowConfig&, const Config&);

} // namespace quorbel
