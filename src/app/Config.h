// The application configuration: compiled in, parsed once, read-only for the whole run.
#pragma once

#include "base/Result.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorbel {

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class Theme { Light, Dark };

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<nlohmann::json> prevent_overflow;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    std::string title;
    bool fullscreen = false, focus = true, transparent = false, maximized = false, visible = true;
    bool decorations = true, always_on_bottom = false, always_on_top = false;
    bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<nlohmann::json> traffic_light_position;
    bool hidden_title = false, accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier, additional_browser_args;
    bool shadow = true;
    std::optional<nlohmann::json> window_effects;
    bool incognito = false;
    std::optional<std::string> parent, proxy_url;
    bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::array<uint8_t, 4>> background_color;
    std::optional<std::string> background_throttling;
    bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;

    bool operator==(const WindowConfig&) const = default;
};

struct SecurityConfig {
    // Either one policy text or a map from directive to sources; null when unset.
    nlohmann::json content_security_policy;
    nlohmann::json dev_content_security_policy;
    bool freeze_object_prototype = false;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    // false allows changes; true forbids all; a list names the directives that must not change.
    nlohmann::json dangerous_disable_csp_modification = false;
};

struct BuildConfig {
    std::optional<std::string> dev_server_url;
    std::string page_files_dir;
};

struct Config {
    std::string app_name;
    std::string app_version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    BuildConfig build;
    std::vector<std::string> bundle_icons;
    nlohmann::json plugins = nlohmann::json::object();

    static Result<Config> parse(std::string_view json_text);
    // A service's entry under plugins, or null when absent.
    const nlohmann::json& plugin_settings(std::string_view name) const;
};

Result<WindowConfig> parse_window_config(const nlohmann::json&);

// The configuration compiled into this program.
std::string_view embedded_config_text();

} // namespace quorbel
