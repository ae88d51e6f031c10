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

    // A signed manifest withdrew the running release: the publisher's question ("QuorBel 0.2.0 was withdrawn
    // by its publisher: … Go back to 0.1.10?") and on Yes, when the kept bundle is the release it names, the
    // same exchange and restart as the menu's; otherwise that release downloaded from the manifest's entries
    // and installed as an update is, then the restart. On a worker that `spawn` starts. With neither way
    // back it is only a notice.
    void withdrawn(GoBackOffer, const std::function<void(std::function<void()>)>& spawn);

  private:
    void run(const std::string& window);
    void take_withdrawal(const GoBackOffer&);
    // The exchange back to the kept `version` once the person agreed, and the restart.
    void exchange_to_kept(const BundleTarget&, const std::string& version,
                          const std::optional<std::string>& parent);

    UpdaterCore& m_core;
    UpdateUser& m_user;
    InstallAtQuit& m_at_quit;
    std::function<void()> m_restart;
    Platform& m_platform;
    std::stop_token m_exit;
    std::atomic<bool> m_running{false};
};

} // namespace quorbel::updater
