// The built-in services that answer from the configuration.
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;

TEST(AppInfo, BuiltInCommandsAnswerFromTheConfiguration) {
    BridgeHarness h;
    // Each reply body is JSON text, so the helper parses it and the expectations compare JSON
    // values, not quoted text. A missing reply records a failure and yields JSON null, so the
    // empty optional is not dereferenced.
    auto answer = [&](const char* command) {
        auto reply = h.call(command);
        EXPECT_TRUE(reply && reply->ok) << rejection(reply);
        return reply ? nlohmann::json::parse(reply->body) : nlohmann::json();
    };
    EXPECT_EQ(answer("plugin:app|name"), "QuorBel");
    EXPECT_EQ(answer("plugin:app|version"), "0.1.10");
    EXPECT_EQ(answer("plugin:app|identifier"), h.context.config.identifier);
    EXPECT_TRUE(answer("plugin:app|orvix_version").is_string());
}
