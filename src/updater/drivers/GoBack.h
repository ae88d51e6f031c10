// "Go back to 0.1.10…" in the application menu while the bundle of an older release is kept: asks, puts the
// kept bundle back in one exchange, drops the newer one and restarts into the older release.
#pragma once

#include "updater/core/Core.h"
#include "updater/drivers/InstallAtQuit.h"

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace quorbel::updater {

class GoBack {
  public:
    // `restart` (main thread) starts the program at the bundle path in place of this one; unset, the program
    // runs on.
    GoBack(UpdaterCore&, UpdateUser&, InstallAtQuit&, std::function<void()> restart, Platform&,
           std::stop_token exit);

    // The release to go back to: the kept bundle's, when one is kept and its release is older than the
    // running one (a kept newer one is the way forward again, which the menu does not offer). Reads the
    // record only.
    std::optional<std::string> offered_version() const;

    // One going back at a time, on a worker that `spawn` starts: its question, the exchange, the restart.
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
