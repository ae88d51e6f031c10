// Process facilities that every POSIX backend and the core share.
#pragma once

#include "base/Result.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace quorbel::posix {

// Starts argv[0] (searched on PATH when it has no slash) as a child of this process with our environment; the
// error is "cannot start `NAME`: <system text>".
Result<pid_t> spawn_child(const std::vector<std::string>& argv);

// Waits for a child, through interruptions; returns its wait status (see waitpid).
Result<int> wait_child(pid_t, const std::string& name);

// Runs `program argv...` (program: pkexec, or sudo -n in tests; argv[0] the path of the program it starts)
// and waits for it; a non-zero status, a signal or a failure to start is an error.
Result<> run_elevated(const std::string& program, const std::vector<std::string>& argv);

// Whether the elevation program's first word names an executable file (searched on PATH when it has no
// slash).
bool elevation_available(const std::string& program);

// Starts argv[0] (searched on PATH) fully detached: double fork, new session, null stdio. Returns once the
// program has been started (exec succeeded); an exec failure is the system's error text.
Result<> spawn_detached(const std::vector<std::string>& argv);

} // namespace quorbel::posix
