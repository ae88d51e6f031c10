// The self-update service: check, download, verify, install.
#pragma once

#include "bridge/Bridge.h"

namespace quorbel {

std::shared_ptr<Plugin> make_updater_plugin();

} // namespace quorbel
