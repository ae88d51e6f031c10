// The watched first start of a release on trial. The restart after an update starts a watcher instead of the
// new program: the installation helper of the kept bundle, so code of the release known to work, without
// any rights. It starts the new program as its child and goes back when the child ends or shows no window
// within the deadline, before the new release passed its trial.
#pragma once

#include "updater/install/Helper.h"
#include "updater/install/Target.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The helper's first argument that makes it the watcher.
inline constexpr std::string_view watch_command = "watch-trial";

// How long a release on trial has for its window and its page's first answered call.
inline constexpr unsigned default_trial_deadline_seconds = 60;
// A deadline beyond an hour is no deadline for a start.
inline constexpr unsigned trial_deadline_limit = 3600;

// What the watcher is given:
//   quorbel-install watch-trial --bundle PATH --data FOLDER --version VERSION --deadline SECONDS --
//                   PROGRAM ARGS...
struct WatchRequest {
    std::filesystem::path bundle;      // the bundle path, where the release on trial stands
    std::filesystem::path data_folder; // this copy's, which holds the trial
    std::string version;               // the release on trial
    unsigned deadline_seconds = default_trial_deadline_seconds;
    std::vector<std::string> argv; // the new program, inside the bundle, and its arguments
};

std::vector<std::string> watch_argv(const std::filesystem::path& watcher, const WatchRequest&);
// Anything but the form above (argv[0] is the helper's own name and not read) is refused.
Result<WatchRequest> parse_watch_argv(const std::vector<std::string>& argv);

// What a restart starts for `argv` (the new program first), in the process that installed the update: the
// watcher in the kept bundle, when the release at the bundle path is on trial in `data_folder` and the
// bundle kept (its record trusted) is `running`, the release whose code the watcher is; otherwise `argv`.
std::vector<std::string> restart_argv(std::vector<std::string> argv, const BundleTarget&,
                                      const std::optional<std::filesystem::path>& data_folder,
                                      std::string_view running, unsigned deadline_seconds);

// What ended a trial, as the failure is remembered and told: "exit status 3", "signal SIGSEGV", "no window
// within 60 seconds".
std::string ended_reason(int wait_status);
std::string no_window_reason(unsigned deadline_seconds);

// The steps of the watcher before the way back's own (WayBack.h); tests end the process before each.
//   "watch": the checks are done, the child is not started yet
//   "wait": the child runs, the watch begins
struct WatchOptions {
    std::function<void(std::string_view step)> before_step;
};

// The watcher, as the helper of `self` (the kept release's own configuration) runs it; its exit status. It
// refuses to run as root unless the bundle is root's, and a program outside the bundle. Unless its own
// bundle is the one kept for this bundle path (the record trusted), it is `self`'s release, the bundle path
// holds the release on trial and the data folder is this user's and has it on trial, it only starts the
// program, as a restart without a trial does. Otherwise it starts the program as its child, in a process
// group of its own, and waits (on the data folder's changes and the child's end, with no busy loop) for:
// the trial passed (the version no longer on trial): it ends and the program runs on; the child's end by
// any exit status or signal but SIGTERM and SIGHUP (a session's end: no verdict, later starts count); the
// deadline: it ends the child's group. Then it goes back (go_back) and starts the previous program. SIGTERM
// or SIGHUP to the watcher ends it without a verdict.
int watch_trial(const HelperConfig& self, const WatchRequest&, const WatchOptions& = {});

} // namespace quorbel::updater
