/*
 * Turns the configuration's JSON text into a Config. Config::parse reads the top level and hands
 * each entry of `windows` to parse_window_config, which starts from the defaults of WindowConfig
 * and overwrites those that the record sets. Both functions catch the JSON library's exceptions
 * for missing keys and wrong types, and return them as failures with the library's message.
 * plugin_settings then looks into the parsed Config without changing it.
 */
#include "app/Config.h"

#include "base/Text.h"

#include <cstdio>
#include <cstdlib>

extern const unsigned char quorbel_config_json[];
extern const std::size_t quorbel_config_json_size;

namespace quorbel {

using nlohmann::json;

// The size is passed along, so the bytes need no terminating zero. The view points at static data
// and stays valid for the whole run.
std::string_view embedded_config_text() {
    return {reinterpret_cast<const char*>(quorbel_config_json), quorbel_config_json_size};
}

namespace {

// A missing key and an explicit null both leave the field as it was, which is how defaults
// survive. A value of the wrong type throws, so callers need a try block around this.
template <typename T> void read(const json& object, const char* key, T& field) {
    if (auto it = object.find(key); it != object.end() && !it->is_null())
        field = it->get<T>();
}

// More specialised than the overload above, so it is the one chosen for optional fields, and it
// converts to the inner type. For an optional JSON field, null therefore means unset, not a stored
// null.
template <typename T> void read(const json& object, const char* key, std::optional<T>& field) {
    if (auto it = object.find(key); it != object.end() && !it->is_null())
        field = it->get<T>();
}

} // namespace

// Only the keys read here matter; others are ignored. `{"width": 1024}` gives a window labelled
// "main" of 1024 by 600, while `{"width": "wide"}` fails the whole record.
Result<WindowConfig> parse_window_config(const json& j) {
    if (!j.is_object())
        return failure("a window record must be an object");
    WindowConfig w;
    try {
        read(j, "label", w.label);
        read(j, "create", w.create);
        read(j, "url", w.url);
        read(j, "userAgent", w.user_agent);
        read(j, "dragDropEnabled", w.drag_drop_enabled);
        read(j, "center", w.center);
        read(j, "x", w.x);
        read(j, "y", w.y);
        read(j, "width", w.width);
        read(j, "height", w.height);
        read(j, "minWidth", w.min_width);
        read(j, "minHeight", w.min_height);
        read(j, "maxWidth", w.max_width);
        read(j, "maxHeight", w.max_height);
        read(j, "preventOverflow", w.prevent_overflow);
        read(j, "resizable", w.resizable);
        read(j, "maximizable", w.maximizable);
        read(j, "minimizable", w.minimizable);
        read(j, "closable", w.closable);
        read(j, "title", w.title);
        read(j, "fullscreen", w.fullscreen);
        read(j, "focus", w.focus);
        read(j, "transparent", w.transparent);
        read(j, "maximized", w.maximized);
        read(j, "visible", w.visible);
        read(j, "decorations", w.decorations);
        read(j, "alwaysOnBottom", w.always_on_bottom);
        read(j, "alwaysOnTop", w.always_on_top);
        read(j, "visibleOnAllWorkspaces", w.visible_on_all_workspaces);
        read(j, "contentProtected", w.content_protected);
        read(j, "skipTaskbar", w.skip_taskbar);
        read(j, "windowClassname", w.window_classname);
        if (auto it = j.find("theme"); it != j.end() && it->is_string())
            w.theme = it->get<std::string>() == "dark" ? Theme::Dark : Theme::Light;
        if (auto it = j.find("titleBarStyle"); it != j.end() && it->is_string()) {
            // Case is folded before comparing, so "Overlay" and "overlay" are the same style. Any
            // other text, such as "tabbed", gives Visible.
            std::string style = ascii_lowercase(it->get<std::string>());
            w.title_bar_style = style == "transparent" ? TitleBarStyle::Transparent
                                : style == "overlay"   ? TitleBarStyle::Overlay
                                                       : TitleBarStyle::Visible;
        }
        read(j, "trafficLightPosition", w.traffic_light_position);
        read(j, "hiddenTitle", w.hidden_title);
        read(j, "acceptFirstMouse", w.accept_first_mouse);
        read(j, "tabbingIdentifier", w.tabbing_identifier);
        read(j, "additionalBrowserArgs", w.additional_browser_args);
        read(j, "shadow", w.shadow);
        read(j, "windowEffects", w.window_effects);
        read(j, "incognito", w.incognito);
        read(j, "parent", w.parent);
        read(j, "proxyUrl", w.proxy_url);
        read(j, "zoomHotkeysEnabled", w.zoom_hotkeys_enabled);
        read(j, "browserExtensionsEnabled", w.browser_extensions_enabled);
        read(j, "useHttpsScheme", w.use_https_scheme);
        read(j, "devtools", w.devtools);
        read(j, "backgroundColor", w.background_color);
        read(j, "backgroundThrottling", w.background_throttling);
        read(j, "javascriptDisabled", w.javascript_disabled);
        read(j, "allowLinkPreview", w.allow_link_preview);
        read(j, "disableInputAccessoryView", w.disable_input_accessory_view);
    } catch (const json::exception& e) {
        return failure(e.what());
    }
    return w;
}

Result<Config> Config::parse(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value. Valid JSON that
    // is no object, such as `[]`, is refused by the same test.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return failure("the configuration is not a JSON object");
    Config c;
    try {
        // These three keys are required: at() throws when one is missing, and the handler below
        // turns that into a failure.
        c.app_name = j.at("appName").get<std::string>();
        c.app_version = j.at("appVersion").get<std::string>();
        c.identifier = j.at("identifier").get<std::string>();
        // It names the application's data folder and marks its bundle: empty, it would name neither.
        if (c.identifier.empty())
            return failure("the configuration's `identifier` is empty");
        for (const auto& w : j.value("windows", json::array()))
            c.windows.push_back(TRY(parse_window_config(w)));
        // An absent section becomes an empty object, so the defaults below apply. A section that
        // is present but null is not replaced, and value() then throws on it, which fails the
        // parse.
        const json security = j.value("security", json::object());
        c.security.content_security_policy = security.value("contentSecurityPolicy", json());
        c.security.dev_content_security_policy = security.value("devContentSecurityPolicy", json());
        c.security.freeze_object_prototype = security.value("freezeObjectPrototype", false);
        // Kept in a named variable because items() only refers to the object it walks; called on a
        // temporary it could outlive it.
        const json headers = security.value("headers", json::object());
        for (const auto& [name, value] : headers.items())
            c.security.extra_headers.emplace_back(name, value.get<std::string>());
        c.security.dangerous_disable_csp_modification = security.value("disablePolicyChanges", json(false));
        const json build = j.value("build", json::object());
        read(build, "devServerUrl", c.build.dev_server_url);
        read(build, "pageFilesDir", c.build.page_files_dir);
        for (const auto& icon : j.value("bundle", json::object()).value("icons", json::array()))
            c.bundle_icons.push_back(icon.get<std::string>());
        c.plugins = j.value("plugins", json::object());
    } catch (const json::exception& e) {
        return failure(e.what());
    }
    return c;
}

// The result refers either into this Config, and lives no longer than it, or to the shared static
// null. If `plugins` is itself no object, find() returns end() and the answer is null as well.
const json& Config::plugin_settings(std::string_view name) const {
    static const json absent;
    auto it = plugins.find(std::string(name));
    return it == plugins.end() ? absent : *it;
}

} // namespace quorbel
