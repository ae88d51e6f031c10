// The native services for the page: dialogs, process control and the URL opener.
#pragma once

#include "bridge/Plugin.h"

#include <memory>

namespace quorbel {

enum class OpenLinks { No, Yes };

std::shared_ptr<Plugin> make_opener_plugin(OpenLinks);
std::shared_ptr<Plugin> make_dialog_plugin();
std::shared_ptr<Plugin> make_process_plugin();

} // namespace quorbel
