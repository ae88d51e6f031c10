// The self-update service: check, download, verify, install.
#pragma once

#include "bridge/Bridge.h"
#include "updater/transport/Limits.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorbel {

struct UpdaterOptions {
    UpdaterOptions() = default;
    UpdaterOptions(std::optional<std::string> executable_path, std::optional<std::string> extra_ca_file,
                   updater::Limits limits = {})
        : executable_path(std::move(executable_path)), extra_ca_file(std::move(extra_ca_file)),
          limits(limits) {}

    // Tests: the program whose bundle an installation replaces, instead of this process's executable.
    std::optional<std::string> executable_path;
    // Tests: a CA file trusted besides the system store (test builds compile QUORBEL_TEST_CA in instead).
    std::optional<std::string> extra_ca_file;
    // Tests: smaller bounds, so that a test need not send a gigabyte or wait half a minute.
    updater::Limits limits;
    // Main thread: starts the installed program in place of this one, after the menu's "Check for Updates…"
    // installed an update (start-up hands in the process service's restart). Unset: the program runs on.
    std::function<void()> restart;
    // Tests: ends the start that went back to the previous version, in place of ending the process (status
    // 0). Unset: the process ends.
    std::function<void()> end_start;
    // How long the first start of a release on trial has for its window and its page's first answered call,
    // in seconds; tests set it short.
    unsigned trial_deadline_seconds = 60;
    // Tests: the wall clock of the updater's decisions (a staged rollout's schedule, when an endpoint may be
    // asked again), so that days of starts pass in moments. Unset: the system's clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

class UpdaterService : public Plugin {
  public:
    // Main thread, as the application restarts after an update: what starts the program's argument vector
    // `argv` (its path first). When the release just installed is on trial, the watcher in the kept bundle,
    // which starts it and goes back when it cannot start; otherwise `argv` as it is.
    virtual std::vector<std::string> restart_argv(std::vector<std::string> argv) const = 0;
};

std::shared_ptr<UpdaterService> make_updater_plugin(UpdaterOptions options = {});

} // namespace quorbel
