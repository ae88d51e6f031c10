// "Check for Updates…" in the application menu: the page's prompt, made natively so that it works whatever
// page is loaded, and past a staged rollout (the person asked). It says what it found either way. The check
// while the application runs is the same one unasked: it speaks only when it has an update to offer.
#pragma once

#include "updater/core/Core.h"
#include "updater/drivers/InstallAtQuit.h"

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>

namespace quorbel::updater {

class MenuCheck {
  public:
    // `restart` (main thread) starts the installed program in place of this one; unset, the program runs on.
    MenuCheck(UpdaterCore&, UpdateUser&, InstallAtQuit&, std::function<void()> restart, Platform&,
              std::stop_token exit);

    // One check at a time: choosing the item again while one runs (its dialogs, its download) does nothing.
    // The check runs on a worker that `spawn` starts.
    void choose(std::string window, const std::function<void(std::function<void()>)>& spawn);

    // The periodic check, on a worker that `spawn` starts, then `done`: asks the endpoints as the start's
    // check does (a staged rollout holds, a halted release is not offered, nor one that failed its trial here
    // unless it is critical) and, when it finds a newer release, asks the menu's question above `window`, or
    // with installOnQuit downloads it for the quit when nobody's word is needed. Skipped (only `done`) while
    // anything else of the updater is under way (a check, a question, a download, an installation), while any
    // message is on screen, after an installation of this run, or once the application ends; the menu's item
    // does nothing while it runs, as while its own check runs.
    void check_unasked(std::string window, const std::function<void(std::function<void()>)>& spawn,
                       std::function<void()> done);

  private:
    enum class Asked { ByThePerson, ByNobody };

    void run(const std::string& window);
    void run_unasked(const std::string& window);
    // The question about `update` and, on Yes, the download, the installation and the restart.
    void offer(const FoundUpdate& update, const std::string& window, StopOnExit&, Asked);

    UpdaterCore& m_core;
    UpdateUser& m_user;
    InstallAtQuit& m_at_quit;
    std::function<void()> m_restart;
    Platform& m_platform;
    std::stop_token m_exit;
    std::atomic<bool> m_running{false};
};

} // namespace quorbel::updater
