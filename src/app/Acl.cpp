/*
 * Turns short command lists into catalogue entries, resolves a capability against the catalogue
 * into a grant, and answers from that grant whether a command may run. Data flows one way: an
 * EntrySpec becomes named permissions, Grant::resolve follows the capability's references through
 * them and fills maps keyed by full command name, and check and scopes_for only read those maps.
 * The catalogue must be complete before resolve runs, because a reference to a missing key fails;
 * the main capability also names keys such as "opener" that the built-in table does not hold. A
 * command that no permission allows is refused.
 */
#include "app/Acl.h"

#include "base/Text.h"

#include <algorithm>
#include <fnmatch.h>
#include <ranges>
#include <set>

namespace quorbel {

namespace {

// Permission names use hyphens where commands use underscores: "is_focused" gives "is-focused",
// hence "allow-is-focused". The command itself keeps its underscores, since the grant is keyed by
// it.
std::string permission_suffix(std::string command) {
    std::ranges::replace(command, '_', '-');
    return command;
}

} // namespace

// Gives each command a pair of permissions, one allowing and one denying it. With "*" as defaults
// the default set takes every allow permission made here and none of the deny ones.
CatalogueEntry make_catalogue_entry(const EntrySpec& source) {
    CatalogueEntry entry{std::string(source.key), {}, {}};
    for (const auto& command : split_words(source.commands)) {
        auto suffix = permission_suffix(command);
        entry.permissions["allow-" + suffix] = {"allow-" + suffix, {command}, {}, {}, {}};
        entry.permissions["deny-" + suffix] = {"deny-" + suffix, {}, {command}, {}, {}};
        if (source.defaults == "*")
            entry.default_set.push_back("allow-" + suffix);
    }
    // Runs after the generated pairs, so an extra permission of the same name replaces the
    // generated one.
    for (const auto& permission : source.extra)
        entry.permissions[permission.name] = permission;
    if (source.defaults != "*")
        entry.default_set = split_words(source.defaults);
    return entry;
}

// The table is built once, but the entries are made afresh on each call, so a caller may move them
// out.
std::vector<CatalogueEntry> builtin_catalogue() {
    static const EntrySpec sources[] = {
        {"core", "",
         "core:path:default core:event:default core:window:default core:webview:default core:app:default "
         "core:image:default core:resources:default core:menu:default core:tray:default"},
        {"core:app",
         "app_hide app_show default_window_icon fetch_data_store_identifiers identifier name "
         "remove_data_store "
         "set_app_theme set_dock_visibility orvix_version version",
         "allow-version allow-name allow-orvix-version allow-identifier"},
        {"core:event", "emit emit_to listen unlisten", "*"},
        {"core:image", "from_bytes from_path new rgba size", "*"},
        {"core:menu",
         "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
         "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
         "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
         "*"},
        {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory", "*"},
        {"core:resources", "close", "allow-close"},
        {"core:tray",
         "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
         "set_temp_dir_path set_title set_tooltip set_visible",
         "*"},
        {"core:webview",
         "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
         "internal_toggle_devtools "
         "print reparent set_webview_background_color set_webview_focus set_webview_position "
         "set_webview_size "
         "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
         "allow-get-all-webviews allow-webview-position allow-webview-size allow-internal-toggle-devtools"},
        {"core:window",
         "available_monitors center close create current_monitor cursor_position destroy get_all_windows "
         "hide "
         "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
         "is_enabled "
         "is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable "
         "is_visible "
         "maximize minimize monitor_from_point outer_position outer_size primary_monitor "
         "request_user_attention "
         "scale_factor set_always_on_bottom set_always_on_top set_background_color set_badge_count "
         "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon "
         "set_cursor_position "
         "set_cursor_visible set_decorations set_effects set_enabled set_focus set_fullscreen set_icon "
         "set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable "
         "set_overlay_icon "
         "set_position set_progress_bar set_resizable set_shadow set_size set_size_constraints "
         "set_skip_taskbar "
         "set_theme set_title set_title_bar_style set_visible_on_all_workspaces show start_dragging "
         "start_resize_dragging theme title toggle_maximize unmaximize unminimize",
         "allow-get-all-windows allow-scale-factor allow-inner-position allow-outer-position "
         "allow-inner-size "
         "allow-outer-size allow-is-fullscreen allow-is-minimized allow-is-maximized allow-is-focused "
         "allow-is-decorated allow-is-resizable allow-is-maximizable allow-is-minimizable allow-is-closable "
         "allow-is-visible allow-is-enabled allow-title allow-current-monitor allow-primary-monitor "
         "allow-monitor-from-point allow-available-monitors allow-cursor-position allow-theme "
         "allow-is-always-on-top allow-internal-toggle-maximize"},
    };
    std::vector<CatalogueEntry> out;
    for (const auto& source : sources)
        out.push_back(make_catalogue_entry(source));
    return out;
}

// "core:window" gives "window", while "opener" and plain "core" stay as they are. Command names
// and scope lookups use this short form, the catalogue the full key.
std::string plugin_name_of_key(std::string_view key) {
    if (key.starts_with("core:"))
        key.remove_prefix(5);
    return std::string(key);
}

// The copies give fnmatch the NUL-terminated strings it needs. With no flags set, "*" also matches
// "/", so a pattern can span several parts of a URL's path. An error from fnmatch counts as no
// match.
bool glob_match(std::string_view pattern, std::string_view text) {
    return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

// The webview list is empty and so matches nothing; access rests on the window's label being
// "main".
Capability main_capability() {
    return {{"main"},
            {},
            {"core:default", "opener:default", "updater:default", "dialog:default", "process:default"}};
}

// Walks the references depth first. For example, "core:default" leads to "core:window:default",
// then to "core:window:allow-title", which records an entry under "plugin:window|title".
Result<Grant> Grant::resolve(const Catalogue& catalogue, const Capability& capability) {
    Grant grant;
    // The same entry is stored for every command. It is marked local and has no remote pattern, so
    // a page from a remote origin gets nothing from a grant made here.
    AccessEntry entry{true, {}, capability.windows, capability.webviews, std::nullopt};
    std::set<std::string> seen;

    // A reference is "key:name"; the key itself may hold a colon ("core:app:default").
    auto resolve_ref = [&](auto& self, const std::string& reference) -> Result<> {
        // Marked before it is expanded, so a default set that leads back to itself ends, and a
        // permission reached by two routes is recorded once.
        if (!seen.insert(reference).second)
            return {};
        auto colon = reference.rfind(':');
        if (colon == std::string::npos)
            return failure("permission " + reference + " not found");
        auto key = reference.substr(0, colon);
        auto name = reference.substr(colon + 1);
        auto it = catalogue.find(key);
        if (it == catalogue.end())
            return failure("permission " + reference + " not found");
        const CatalogueEntry& e = it->second;
        // Handled ahead of the permission lookup, so "default" always means the entry's default
        // set.
        if (name == "default") {
            for (const auto& member : e.default_set) {
                // Only the "core" entry names other entries' sets; everything else is local to the entry.
                auto full = member.find(':') != std::string::npos ? member : e.key + ":" + member;
                TRY(self(self, full));
            }
            return {};
        }
        auto p = e.permissions.find(name);
        if (p == e.permissions.end())
            return failure("permission " + reference + " not found");
        auto plugin = plugin_name_of_key(key);
        for (const auto& command : p->second.allow)
            grant.m_allowed["plugin:" + plugin + "|" + command].push_back(entry);
        for (const auto& command : p->second.deny)
            grant.m_denied["plugin:" + plugin + "|" + command].push_back(entry);
        // Scopes are kept under the full key, not per command; scopes_for shortens the key when it
        // looks them up.
        if (!p->second.scope_allow.empty() || !p->second.scope_deny.empty()) {
            auto& scopes = grant.m_global_scopes[key];
            std::ranges::copy(p->second.scope_allow, std::back_inserter(scopes.allow));
            std::ranges::copy(p->second.scope_deny, std::back_inserter(scopes.deny));
        }
        return {};
    };
    for (const auto& reference : capability.permissions)
        TRY(resolve_ref(resolve_ref, reference));
    return grant;
}

namespace {

// A local entry fits only local origins and a remote entry only remote ones, whatever its URL
// pattern.
bool context_matches(const AccessEntry& entry, const Origin& origin) {
    if (entry.local)
        return origin.local;
    return !origin.local && glob_match(entry.remote_url_pattern, origin.url);
}

} // namespace

// Denials come first and win over any allowance. They are matched by origin alone, so a denied
// command is refused for every window and webview. On success the list returned is never empty.
Result<std::vector<AccessEntry>> Grant::check(std::string_view command, std::string_view window,
                                              std::string_view webview, const Origin& origin) const {
    auto refuse = [&] { return failure("Command " + std::string(command) + " not allowed by ACL"); };
    if (auto denied = m_denied.find(command); denied != m_denied.end()) {
        if (std::ranges::any_of(denied->second, [&](const auto& e) { return context_matches(e, origin); }))
            return refuse();
    }
    auto allowed = m_allowed.find(command);
    if (allowed == m_allowed.end())
        return refuse();
    std::vector<AccessEntry> matching;
    for (const auto& entry : allowed->second) {
        if (!context_matches(entry, origin))
            continue;
        bool webview_ok =
            std::ranges::any_of(entry.webviews, [&](const auto& p) { return glob_match(p, webview); });
        bool window_ok =
            std::ranges::any_of(entry.windows, [&](const auto& p) { return glob_match(p, window); });
        // Either label is enough: window "main" passes although the main capability lists no
        // webviews.
        if (webview_ok || window_ok)
            matching.push_back(entry);
    }
    if (matching.empty())
        return refuse();
    return matching;
}

// Merges the scopes of every key that shortens to this plugin name; with none recorded, both lists
// come back empty.
Scopes Grant::scopes_for(std::string_view plugin) const {
    Scopes out;
    for (const auto& [key, scopes] : m_global_scopes) {
        if (plugin_name_of_key(key) != plugin)
            continue;
        std::ranges::copy(scopes.allow, std::back_inserter(out.allow));
        std::ranges::copy(scopes.deny, std::back_inserter(out.deny));
    }
    return out;
}

} // namespace quorbel
