/*
 * Checks how configuration text and single window records are read: what the embedded
 * configuration holds, which defaults fill a sparse record, and which input is refused. The
 * expectations for the embedded text are literal values, so a change of name, version, window or
 * updater settings there has to be made here as well.
 */
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;

TEST(Config, TheCompiledInRecordNamesTheApplicationAndItsWindow) {
    auto config = Config::parse(embedded_config_text());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->app_name, "QuorBel");
    EXPECT_EQ(config->app_version, "0.1.10");
    EXPECT_NE(config->identifier.find('.'), std::string::npos);
    ASSERT_EQ(config->windows.size(), 1u);
    // Everything but the title keeps its default, so comparing whole records fails for any other
    // setting in the embedded window.
    WindowConfig expected;
    expected.title = "QuorBel";
    EXPECT_EQ(config->windows.front(), expected);
    EXPECT_EQ(config->build.dev_server_url, "http://localhost:1420/");
    EXPECT_TRUE(config->security.content_security_policy.is_null());
    const auto& updater = config->plugin_settings("updater");
    ASSERT_TRUE(updater.is_object());
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater.at("endpoints").size(), 1u);
    // A plugin without settings gives a null value, not an error.
    EXPECT_TRUE(config->plugin_settings("dialog").is_null());
}

TEST(Config, AWindowRecordGivingOnlyTitleAndLabelTakesEveryDefault) {
    auto window = parse_window_config({{"label", "main"}, {"title", "QuorBel"}});
    ASSERT_TRUE(window);
    auto config = Config::parse(embedded_config_text());
    // The embedded window equals a default one with this title, as the first test shows, so `main`
    // must also be the default label.
    EXPECT_EQ(*window, config->windows.front());
    EXPECT_EQ(window->width, 800);
    EXPECT_EQ(window->height, 600);
    EXPECT_TRUE(window->resizable && window->maximizable && window->minimizable && window->closable);
    EXPECT_TRUE(window->focus && window->visible && window->decorations && window->drag_drop_enabled);
    EXPECT_FALSE(window->center || window->fullscreen || window->incognito || window->always_on_top);
    EXPECT_FALSE(window->x || window->min_width || window->theme);
}

TEST(Config, TitleBarStyleIsReadWithoutRegardToCase) {
    // An unknown style such as "sideways" is no error: it reads as Visible.
    for (auto [text, style] :
         {std::pair{"Overlay", TitleBarStyle::Overlay}, std::pair{"TRANSPARENT", TitleBarStyle::Transparent},
          std::pair{"visible", TitleBarStyle::Visible}, std::pair{"sideways", TitleBarStyle::Visible}}) {
        auto window = parse_window_config({{"titleBarStyle", text}});
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title_bar_style, style) << text;
    }
}

TEST(Config, MalformedRecordsAreRejected) {
    // The refusals differ in kind: text that is no JSON, JSON that is no object, an object lacking
    // required fields, and below them a width of the wrong type.
    EXPECT_FALSE(Config::parse("not json"));
    EXPECT_FALSE(Config::parse("[]"));
    EXPECT_FALSE(Config::parse(R"({"appName": "QuorBel"})"));
    EXPECT_FALSE(parse_window_config({{"width", "wide"}}));
    // An empty identifier would name no folder of its own and match any empty bundle marker.
    auto empty_identifier =
        Config::parse(R"({"appName": "QuorBel", "appVersion": "0.1.10", "identifier": ""})");
    ASSERT_FALSE(empty_identifier);
    EXPECT_EQ(empty_identifier.error().text(), "the configuration's `identifier` is empty");
}
