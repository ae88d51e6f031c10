// The seam where a test build adds WebDriver automation and the benchmark hooks to the backend
// (src/shell/gtk/testing/). Product builds link NoHooks.cpp instead and have none.
#pragma once

#include "shell/Backend.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::gtk {

class Window;

// What the hooks may ask of the backend.
class HookHost {
  public:
    virtual const AboutInfo& about() const = 0;
    virtual Window* window_by_webview_label(std::string_view label) = 0;
    // Ends the event loop with `status`.
    virtual void quit(int status) = 0;

  protected:
    ~HookHost() = default;
};

class BackendHooks {
  public:
    virtual ~BackendHooks() = default;
    // Whether web views are made to be driven by WebDriver.
    virtual bool automation() const = 0;
    // Before the context's schemes are registered, for every window.
    virtual void prepare_context(WebKitWebContext*) = 0;
    virtual void prepare_settings(WebKitSettings*) = 0;
    // After the window's own start scripts and message handler.
    virtual void prepare_content(Window&, WebKitUserContentManager*) = 0;
};

// Made once, when the backend is; none in product builds.
std::unique_ptr<BackendHooks> make_backend_hooks(HookHost& host, const std::vector<std::string>& args);

} // namespace quorbel::gtk
