// The application's own command: "greet".
#pragma once

#include "bridge/Bridge.h"

namespace quorbel {

// Recognises "greet" and answers it; every other name is left to the bridge's "not found".
bool handle_app_command(Invocation&);

} // namespace quorbel
