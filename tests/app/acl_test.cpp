/*
 * Checks which bridge commands the program's grant lets through, from which window and origin, and
 * with what text it refuses the others. The tests of the command list, the opener scope and the
 * parameterised calls share one grant, which program_grant resolves once from the harness's
 * default services and the embedded configuration, and they only read it. The tests of denials and
 * unknown permissions resolve small grants from catalogues of their own. The last test calls
 * glob_match directly, without a grant.
 */
#include "support/BridgeHarness.h"

#include <cctype>
#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;

namespace {

// Builds the context on the first call and keeps it in a static, so the returned reference stays
// valid for every test and the resolving is done once per test process.
const Grant& program_grant() {
    static const AppContext context =
        build_app_context(catalogue_of(BridgeHarness::default_services()), embedded_config_text());
    return *context.grant;
}

// Turns a plugin and its list of names into full command names: "app" with "name version" gives
// "plugin:app|name" and "plugin:app|version". Names are split at white space, so a list broken
// over several string literals needs a space at each break, or two names would fuse into one.
std::vector<std::string> expand(std::string_view plugin, std::string_view commands) {
    std::vector<std::string> out;
    std::istringstream in{std::string(commands)};
    for (std::string command; in >> command;)
        out.push_back("plugin:" + std::string(plugin) + "|" + command);
    return out;
}

} // namespace

// Compares the complete list of names, so a command too many in the grant fails as surely as a
// missing one.
TEST(Grant, AllowsExactlyTheNinetyEightCommandsOfTheFiveDefaultSets) {
    std::vector<std::string> expected;
    for (auto [plugin, commands] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"app", "identifier name orvix_version version"},
             {"dialog", "ask confirm message open save"},
             {"event", "emit emit_to listen unlisten"},
             {"image", "from_bytes from_path new rgba size"},
             {"menu",
              "append create_default get insert is_checked is_enabled items new popup prepend remove "
              "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
              "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
             {"opener", "open_url reveal_item_in_dir"},
             {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
             {"process", "exit restart"},
             {"resources", "close"},
             {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
                      "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
             {"updater", "check download download_and_install install"},
             {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
             {"window",
              "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
              "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable "
              "is_maximizable is_minimizable is_closable is_visible is_enabled title current_monitor "
              "primary_monitor monitor_from_point available_monitors cursor_position theme "
              "is_always_on_top internal_toggle_maximize"},
         }) {
        auto names = expand(plugin, commands);
        expected.insert(expected.end(), names.begin(), names.end());
    }
    // Vectors compare position by position. The table is grouped by plugin in the order written,
    // while `actual` follows the iteration of allowed(), which this comparison therefore expects
    // to be sorted by name.
    std::ranges::sort(expected);

    const auto& allowed = program_grant().allowed();
    std::vector<std::string> actual;
    for (const auto& [name, entries] : allowed) {
        actual.push_back(name);
        // An ASSERT, because front() on an empty list in the next line would be undefined
        // behaviour.
        ASSERT_EQ(entries.size(), 1u) << name;
        // The whole entry is compared: it names the window label `main`, and its other lists and
        // its optional stay empty.
        EXPECT_EQ(entries.front(), (AccessEntry{true, {}, {"main"}, {}, std::nullopt})) << name;
    }
    EXPECT_EQ(actual, expected);
    // The lists above add up to this number, with 22 names for menu, 11 for tray and 26 for window
    // among them. A command added to the grant needs both its name in the table and a new count
    // here.
    EXPECT_EQ(actual.size(), 98u);
    EXPECT_TRUE(program_grant().denied().empty());
}

TEST(Grant, OpenerHasTheFourDefaultUrlEntriesAsItsGlobalScope) {
    const auto& scopes = program_grant().global_scopes();
    ASSERT_EQ(scopes.size(), 1u);
    // Stops the test before at(), which would throw for a missing key.
    ASSERT_TRUE(scopes.contains("opener"));
    const auto& opener = scopes.at("opener");
    // The order of the entries counts too, as these are vectors.
    EXPECT_EQ(opener.allow,
              (std::vector<nlohmann::json>{
                  {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
    EXPECT_TRUE(opener.deny.empty());
}

// One call put to the shared grant, with the outcome it must have. `webview` stands last and has a
// default, so that most cases can leave it out of their braces.
struct CheckCase {
    std::string command;
    std::string window;
    Origin origin;
    std::string refusal;   // empty: allowed
    std::string webview{}; // empty: the window's own label
    // Returns a reference into the case itself, so the result must not outlive it.
    const std::string& webview_label() const { return webview.empty() ? window : webview; }
};

// Printed in failure messages and test listings instead of the case's bytes.
void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.command << " in window " << c.window << " web view " << c.webview_label()
         << (c.origin.local ? "" : " at " + c.origin.url) << (c.refusal.empty() ? ": allowed" : ": refused");
}

// Test names from the case itself, so they read and stay the same from build to build.
std::string case_name(const ::testing::TestParamInfo<CheckCase>& info) {
    const auto& c = info.param;
    std::string name = c.command + "_in_" + c.window;
    // The optional parts keep names unique, as GoogleTest requires: `plugin:dialog|confirm` in
    // `main` occurs three times, once plain, once with `_webview_inner` and once with `_remote`.
    if (!c.webview.empty())
        name += "_webview_" + c.webview;
    if (!c.origin.local)
        name += "_remote";
    name += c.refusal.empty() ? "_allowed" : "_refused";
    // GoogleTest takes only letters, digits and underscores in these names, so
    // "plugin:dialog|confirm_in_main_allowed" becomes "plugin_dialog_confirm_in_main_allowed".
    for (auto& ch : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
}

class GrantCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(GrantCheck, AllowsOrRefusesWithTheAclText) {
    const auto& c = GetParam();
    auto result = program_grant().check(c.command, c.window, c.webview_label(), c.origin);
    // The error is read only where there is one: the message is streamed only if the expectation
    // fails, and a call allowed by mistake compares as `<allowed>`, which equals no refusal text.
    if (c.refusal.empty())
        EXPECT_TRUE(result.has_value()) << result.error();
    else
        EXPECT_EQ(result.has_value() ? "<allowed>" : result.error().text(), c.refusal);
}

// A command that no plugin has gets the same refusal as one that is merely not granted, so the
// text does not tell the two apart. The window `main2` shows that a label must match whole and not
// just begin with the granted one.
INSTANTIATE_TEST_SUITE_P(
    Commands, GrantCheck,
    ::testing::Values(
        CheckCase{"plugin:updater|check", "main", {}, ""}, CheckCase{"plugin:dialog|confirm", "main", {}, ""},
        CheckCase{"plugin:updater|download_and_install", "main", {}, ""},
        CheckCase{"plugin:process|restart", "main", {}, ""},
        CheckCase{"plugin:resources|close", "main", {}, ""},
        CheckCase{"plugin:opener|open_url", "main", {}, ""}, CheckCase{"plugin:tray|new", "main", {}, ""},
        CheckCase{
            "plugin:opener|open_path", "main", {}, "Command plugin:opener|open_path not allowed by ACL"},
        CheckCase{"plugin:window|create", "main", {}, "Command plugin:window|create not allowed by ACL"},
        CheckCase{"plugin:window|close", "main", {}, "Command plugin:window|close not allowed by ACL"},
        CheckCase{"plugin:webview|create_webview_window",
                  "main",
                  {},
                  "Command plugin:webview|create_webview_window not allowed by ACL"},
        CheckCase{"plugin:app|app_hide", "main", {}, "Command plugin:app|app_hide not allowed by ACL"},
        CheckCase{"plugin:dialog", "main", {}, "Command plugin:dialog not allowed by ACL"},
        CheckCase{"plugin:nothing|here", "main", {}, "Command plugin:nothing|here not allowed by ACL"},
        CheckCase{"plugin:dialog|confirm", "other", {}, "Command plugin:dialog|confirm not allowed by ACL"},
        CheckCase{"plugin:dialog|confirm", "main2", {}, "Command plugin:dialog|confirm not allowed by ACL"},
        CheckCase{"plugin:dialog|confirm", "main", Origin::remote("https://example.com/"),
                  "Command plugin:dialog|confirm not allowed by ACL"},
        // The grant names windows only: the window's label decides, never the web view's.
        CheckCase{"plugin:dialog|confirm", "main", {}, "", "inner"},
        CheckCase{"plugin:dialog|confirm",
                  "inner",
                  {},
                  "Command plugin:dialog|confirm not allowed by ACL",
                  "main"}),
    case_name);

// Both permissions are given together, and `ask` is refused although the default set is granted.
// That `confirm` stays allowed shows that the denial takes out a single command and not the set.
TEST(Grant, ADenialWinsOverAnAllowingEntry) {
    Catalogue catalogue;
    auto entry = make_catalogue_entry({"dialog", "ask confirm", "*"});
    catalogue.emplace(entry.key, entry);
    auto grant = Grant::resolve(catalogue, {{"main"}, {}, {"dialog:default", "dialog:deny-ask"}});
    ASSERT_TRUE(grant);
    EXPECT_FALSE(grant->check("plugin:dialog|ask", "main", "main", {}));
    EXPECT_TRUE(grant->check("plugin:dialog|confirm", "main", "main", {}));
}

// The catalogue is empty, so the name cannot be found. Resolving must then fail as a whole instead
// of leaving the permission out.
TEST(Grant, AnUnknownPermissionIsAnError) {
    auto grant = Grant::resolve(catalogue_of({}), {{"main"}, {}, {"nothing:default"}});
    EXPECT_FALSE(grant);
}

TEST(Glob, MatchesWholeLabelsInShellStyle) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern must cover the whole text and minds case, so `main` matches neither "main2" nor
    // "Main". `*` runs across slashes, dots and question marks, as a URL scope needs, and also
    // matches an empty text.
    for (auto c : {Case{"main", "main", true}, Case{"main", "main2", false}, Case{"main", "Main", false},
                   Case{"ma*", "main", true}, Case{"m?in", "main", true}, Case{"[lm]ain", "main", true},
                   Case{"https://*", "https://a.b/c/d?e", true}, Case{"https://*", "HTTPS://a", false},
                   Case{"*", "", true}}) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}
