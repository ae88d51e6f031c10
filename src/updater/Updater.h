// The self-update service: check, download, verify, install.
#pragma once

#include "bridge/Bridge.h"

#include <optional>
#include <string>

namespace quorbel {

struct UpdaterOptions {
    // Tests: the program whose bundle an installation replaces, instead of this process's executable.
    std::optional<std::string> executable_path;
    // Tests: a CA file trusted besides the system store (test builds compile QUORBEL_TEST_CA in instead).
    std::optional<std::string> extra_ca_file;
};

std::shared_ptr<Plugin> make_updater_plugin(UpdaterOptions options = {});

} // namespace quorbel
