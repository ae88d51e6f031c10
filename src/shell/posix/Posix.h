// Process facilities that every POSIX backend shares.
#pragma once

#include "app/Result.h"

#include <string>
#include <vector>

namespace quorbel::posix {

// Runs `program /bin/sh -c shell_command` (program: pkexec, or sudo -n in tests) and waits for it; a non-zero
// status, a signal or a failure to start is an error.
Result<> run_elevated(const std::string& program, const std::string& shell_command);

// Starts argv[0] (searched on PATH) fully detached: double fork, new session, null stdio. Returns once the
// program has been started (exec succeeded); an exec failure is the system's error text.
Result<> spawn_detached(const std::vector<std::string>& argv);

} // namespace quorbel::posix
