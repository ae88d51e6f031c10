// What a platform backend offers the shell beyond the Platform interface: the event loop, the menu bar and
// windows.
#pragma once

#include "app/Config.h"
#include "bridge/Plugin.h"
#include "platform/Platform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbel {

class Bridge;

// A request on the page scheme and its answer (see PageServer).
struct PageRequest {
    std::string method;
    std::string url;
};

struct PageResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // in order; Content-Type among them
    std::string content_type;
    std::string body;
};

struct WebviewSetup {
    std::string window_label;
    std::string webview_label;
    std::string start_url;
    std::vector<std::string> start_scripts; // in order, each at document start of every page load
    std::function<PageResponse(const PageRequest&)> serve_page;
    Bridge* bridge = nullptr;
    // Main thread: a load of the web view's page has finished (loaded or failed), each time one does.
    std::function<void()> loaded;
};

struct AboutInfo {
    std::string name;
    std::string version;
    std::vector<uint8_t> icon; // 32 x 32 RGBA, row by row; empty: none
};

// The items of the application menu whose work the core does (after About, in this order), and what choosing
// one does: main thread, with the label of the focused window.
struct CoreMenu {
    std::vector<MenuCommand> items;
    std::function<void(MenuCommand, std::optional<std::string> window)> choose;
    // Main thread, as a window's menu is built: the text of an item that depends on the moment (GoBack); none
    // leaves it out.
    std::function<std::optional<std::string>(MenuCommand)> label;
};

class Backend : public Platform {
  public:
    // Installs the default menu bar and the application's icon (for every window and the About dialog),
    // before the event loop runs.
    virtual Result<> install_default_menu(const AboutInfo&, CoreMenu) = 0;
    // Creates a window with its web view; main thread, once the loop is ready.
    virtual Result<> create_window(const WindowConfig&, const WebviewSetup&) = 0;
    // Runs the event loop; `ready` runs once when it has started and a failure ends the loop with it.
    // Returns the failure of `ready`, or the loop's exit status.
    virtual Result<int> run_event_loop(std::function<Result<>()> ready) = 0;
};

// The backend chosen at build time (src/shell/<backend>/).
std::unique_ptr<Backend> make_platform_backend(const std::vector<std::string>& args);

} // namespace quorbel
