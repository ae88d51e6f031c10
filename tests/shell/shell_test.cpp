// The shell's run on the recording platform with the real services and the compiled-in configuration.
#include "support/BridgeHarness.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;

TEST(Startup, TheRealServicesAndWindowAreSetUpFromTheConfiguration) {
    auto platform = std::make_unique<RecordingPlatform>();
    auto* backend = platform.get();
    AppContext context =
        build_app_context(catalogue_of(BridgeHarness::default_services()), embedded_config_text());
    ShellOptions options{BridgeHarness::default_services(), handle_app_command, {"quorbel"}};
    auto status = run_shell(*backend, std::move(context), std::move(options));
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"menu", "loop", "window:main"}));
    ASSERT_EQ(backend->windows.size(), 1u);
    EXPECT_EQ(backend->windows[0].start_url, "quorbel://localhost/");
    EXPECT_EQ(backend->windows[0].window_label, "main");
    // The menu's About and every window get the compiled-in 32 x 32 RGBA icon, which is an image, not a
    // blank.
    EXPECT_EQ(backend->about.name, "QuorBel");
    EXPECT_EQ(backend->about.version, "0.1.10");
    ASSERT_EQ(backend->about.icon.size(), 32u * 32u * 4u);
    EXPECT_TRUE(std::ranges::any_of(backend->about.icon, [](uint8_t byte) { return byte != 0; }));
}
