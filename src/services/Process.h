// The process service: restart and exit through the event loop, and the relaunch after the loop has ended.
#pragma once

#include "bridge/Bridge.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorbel {

// The exit code that a restart request carries.
inline constexpr int restart_exit_code = 2147483647;

struct ProcessOptions {
    // Tests: the executable to relaunch instead of this process's own.
    std::optional<std::string> executable_path;
    // Ends the process with the status; tests record it instead. By default: flush the streams and end at
    // once.
    std::function<void(int status)> end_process;
    // What a restart starts for the program's argument vector (its path first): start-up hands in the
    // updater's, which puts the watcher of a release on trial in front. Unset: the vector as it is.
    std::function<std::vector<std::string>(std::vector<std::string>)> restart_argv;
};

// The process service; its restart is the native side's too.
class ProcessService : public Plugin {
  public:
    // Main thread. What the "restart" command does: ends the event loop (or, without one, the process at
    // once) and starts the program again from its bundle.
    virtual void restart() = 0;
};

std::shared_ptr<ProcessService> make_process_plugin(ProcessOptions);

} // namespace quorbel
