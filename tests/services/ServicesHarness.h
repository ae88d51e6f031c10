// A bridge over the recording platform with one of the services added and initialised as the shell does it.
#pragma once

#include "services/Services.h"
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>

namespace quorbel::testing {

struct ServiceHarness : BridgeHarness {
    std::shared_ptr<Plugin> service;

    explicit ServiceHarness(std::shared_ptr<Plugin> plugin) : service(std::move(plugin)) {
        bridge.add_plugin(service);
        std::vector<std::string> args{"quorbel"};
        PluginInit init{context.config.plugin_settings(service->name()), context.config, platform, bridge,
                        args};
        EXPECT_TRUE(service->initialize(init));
    }
};

} // namespace quorbel::testing
