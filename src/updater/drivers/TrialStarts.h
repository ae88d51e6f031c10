// The starts of a release on trial: each is counted first thing, the one that shows its page and answers a
// call passes the trial, and the third after two that did not pass goes back to the kept previous release.
// The version gone back to tells the person once (undone_file_name).
#pragma once

#include "bridge/Bridge.h"
#include "updater/core/Core.h"
#include "updater/core/WayBack.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quorbel::updater {

// The reason a release failed its trial when its own starts went back.
inline constexpr std::string_view did_not_start_twice = "it did not start twice";

// Starts this many that did not pass, and the next start goes back.
inline constexpr unsigned unfinished_starts_limit = 2;

class TrialStarts {
  public:
    // `end_start` ends this process once the previous version was started (status 0).
    TrialStarts(UpdaterCore&, Platform&, std::function<void()> end_start);

    enum class Start { Runs, WentBack };

    // Main thread, first thing at start: one read and, when this release is on trial, one write of the trial
    // state. After unfinished_starts_limit starts that did not pass it exchanges the bundles back (with
    // administrator rights when the bundle's folder needs them, through the elevation program), records the
    // failure and starts the previous program with `args` (program path first) detached; then this start is
    // over (end_start). When going back fails, this release runs on, and standard error says why; when only
    // the rights were missing, the person is told too once the page has loaded. A start that runs on trial
    // waits from now on for the bridge's first answer to a page's call.
    Start begin(const std::vector<std::string>& args, Bridge&);

    // Main thread, once the page has loaded: the trial passes (on a worker) once the bridge has answered a
    // call too, before the load had finished or after it; the word the way back left is told, once, on a
    // worker.
    void page_loaded(UpdateUser&, const std::function<void(std::function<void()>)>& spawn,
                     std::stop_token exit);

  private:
    void tell_undone(UpdateUser&);
    // The trial passes once the page has loaded and a call was answered, whichever came first; once.
    void pass_when_both();

    UpdaterCore& m_core;
    Platform& m_platform;
    std::function<void()> m_end_start;
    bool m_on_trial = false;
    std::optional<MessageDialog> m_untold; // why going back with rights did not happen at this start

    std::mutex m_pass_mutex;
    bool m_answered = false;
    bool m_passing = false;
    std::function<void(std::function<void()>)> m_spawn; // set once the page has loaded
    std::stop_token m_exit;
};

} // namespace quorbel::updater
