// The installation at quit (installOnQuit): the check at start, the background download, and a verified
// archive that the application's end installs, without asking and without a restart: the next start runs it.
// It owns its state; other flows tell it what they did through a call.
#pragma once

#include "updater/core/Core.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace quorbel::updater {

class InstallAtQuit {
  public:
    InstallAtQuit(UpdaterCore&, std::stop_token exit);

    // At start, when the setting is on: the check and the download run on a worker that `spawn` starts.
    void begin(const std::function<void(std::function<void()>)>& spawn);

    // Whether the update of `version` will install at quit, once the check at start has decided.
    bool installs(const std::string& version);

    enum class Taken { No, Yes };

    // A later check of this run (the periodic one) found `update`: with the setting on, it is downloaded for
    // the quit as the start's is, on this worker, in place of an older one downloaded before (what is under
    // way or already downloaded for the quit stays as it is). No when the update needs somebody's word (a
    // metered network, administrator rights, a release that failed here): the caller asks.
    Taken prepare_later(std::shared_ptr<const FoundUpdate> update, const std::atomic<bool>& stop);

    // Whether another flow installed an update, or went back, in this run: the bundle is no longer the
    // running release's.
    bool overtaken_in_this_run();

    // Another flow installed an update in this run: what the background downloads is older now, or the same,
    // and must not install.
    void overtaken();

    // The application ends (its exit has been requested): waits for the check and the download, which end at
    // once, then installs an update that was downloaded and verified before the end.
    void finish();

  private:
    // Off: the setting is off, nothing was found, or the ordinary prompt takes over.
    enum class State { Off, Checking, Downloading, Ready, Done };

    void prepare();
    // Downloads `update` for the quit when nobody's word is needed.
    Taken download_for_quit(std::shared_ptr<const FoundUpdate> update, const std::atomic<bool>& stop);
    void set_state(State, std::shared_ptr<const FoundUpdate> = nullptr);
    // Whether another installation came first, in this run or by another copy or by hand.
    bool overtaken_locked() const;

    UpdaterCore& m_core;
    std::stop_token m_exit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Off;
    std::shared_ptr<const FoundUpdate> m_update;
    std::optional<VerifiedArchive> m_archive;
    // What stood at the bundle path when the download was planned: at quit, only that is replaced.
    std::optional<InstalledRelease> m_planned_over;
    bool m_overtaken = false;
};

} // namespace quorbel::updater
