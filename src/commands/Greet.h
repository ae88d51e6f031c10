// The application's own command: "greet".
#pragma once

namespace quorbel {

class Invocation;

// Recognises "greet" and answers it; every other name is left to the bridge's "not found".
bool handle_app_command(Invocation&);

} // namespace quorbel
