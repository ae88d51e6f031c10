// "Check for Updates…" in the application menu: the page's prompt, made natively so that it works whatever
// page is loaded, and past a staged rollout (the person asked). It says what it found either way.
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

  private:
    void run(const std::string& window);

    UpdaterCore& m_core;
    UpdateUser& m_user;
    InstallAtQuit& m_at_quit;
    std::function<void()> m_restart;
    Platform& m_platform;
    std::stop_token m_exit;
    std::atomic<bool> m_running{false};
};

} // namespace quorbel::updater
