// The installation at quit.
#include "updater/drivers/InstallAtQuit.h"

#include "base/Notice.h"

namespace quorbel::updater {

InstallAtQuit::InstallAtQuit(UpdaterCore& core, std::stop_token exit)
    : m_core(core), m_exit(std::move(exit)) {}

void InstallAtQuit::begin(const std::function<void(std::function<void()>)>& spawn) {
    set_state(State::Checking);
    spawn([this] { prepare(); });
}

void InstallAtQuit::set_state(State state, std::shared_ptr<const FoundUpdate> update) {
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        if (update)
            m_update = std::move(update);
    }
    m_changed.notify_all();
}

// On a worker at start: checks without asking (taking the page's answer when the page asked first) and, when
// the update can install without anybody (not on a metered network, not needing administrator rights),
// downloads and verifies it. The archive stays in memory: a kill leaves nothing on disk.
void InstallAtQuit::prepare() {
    StopOnExit stop(m_exit);
    CheckOptions options;
    options.cancel = &stop.flag;
    auto found = m_core.find_update_at_start(StartCheck::AtQuit, options);
    if (!found || !*found) {
        // An expired answer that offers nothing is not a failure; the check has said so already.
        if (!found && !found.error().is(ErrorKind::Cancelled) && !found.error().is(ErrorKind::Stale))
            notice("updater check at start failed", found.error());
        return set_state(State::Off);
    }
    if (download_for_quit(std::move(*found), stop.flag) == Taken::No)
        set_state(State::Off);
}

InstallAtQuit::Taken InstallAtQuit::prepare_later(std::shared_ptr<const FoundUpdate> update,
                                                  const std::atomic<bool>& stop) {
    {
        std::lock_guard lock(m_mutex);
        // What this run installed already, or what is on its way for the quit, stays.
        if (m_overtaken || m_state == State::Checking || m_state == State::Downloading)
            return Taken::Yes;
        if (m_state == State::Ready && m_update->version() == update->version())
            return Taken::Yes;
    }
    return download_for_quit(std::move(update), stop);
}

InstallAtQuit::Taken InstallAtQuit::download_for_quit(std::shared_ptr<const FoundUpdate> update,
                                                      const std::atomic<bool>& stop) {
    // A metered network waits for the person's answer, and so does an installation that needs a password, and
    // a release that could not start here before: the page's check offers it only when it is critical.
    if (!m_core.installs_unattended(*update) || m_core.failed_trial(*update))
        return Taken::No;
    // Another installation in this run may have come first.
    auto planned_over = installed_release(update->target);
    bool downloading = false;
    {
        std::lock_guard lock(m_mutex);
        downloading = !m_overtaken && planned_over;
        if (downloading) {
            // A newer release found later takes the place of the one downloaded before; one archive at most
            // is held.
            m_state = State::Downloading;
            m_update = update;
            m_archive.reset();
            m_planned_over = std::move(planned_over);
        }
    }
    m_changed.notify_all();
    if (!downloading)
        return Taken::No;
    NoDownloadEvents events;
    DownloadOptions download;
    download.cancel = &stop;
    auto archive = m_core.download(*update, download, events);
    if (!archive && !archive.error().is(ErrorKind::Cancelled))
        notice("updater download for the installation at quit failed", archive.error());
    {
        std::lock_guard lock(m_mutex);
        // A download cut by the application's end installs nothing; neither does one that another flow
        // overtook.
        if (archive && !stop.load() && m_state == State::Downloading) {
            m_archive.emplace(std::move(*archive));
            m_state = State::Ready;
        } else if (m_state == State::Downloading) {
            m_state = State::Off;
        }
    }
    m_changed.notify_all();
    return Taken::Yes;
}

bool InstallAtQuit::overtaken_in_this_run() {
    std::lock_guard lock(m_mutex);
    return m_overtaken;
}

bool InstallAtQuit::installs(const std::string& version) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_state != State::Checking; });
    return (m_state == State::Downloading || m_state == State::Ready) && m_update->version() == version;
}

void InstallAtQuit::overtaken() {
    {
        std::lock_guard lock(m_mutex);
        m_overtaken = true;
        if (m_state == State::Ready || m_state == State::Downloading)
            m_state = State::Done;
    }
    m_changed.notify_all();
}

bool InstallAtQuit::overtaken_locked() const {
    return m_overtaken || installed_release(m_update->target) != m_planned_over;
}

void InstallAtQuit::finish() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_state != State::Checking && m_state != State::Downloading; });
    if (m_state != State::Ready)
        return;
    m_state = State::Done;
    if (overtaken_locked()) {
        notice("updater install at quit skipped", "the bundle at " + m_update->target.bundle.string() +
                                                      " changed since the update was downloaded");
        return;
    }
    auto installed = m_core.install(*m_update, *m_archive, Elevation::Never);
    if (!installed)
        notice("updater install at quit failed", installed.error());
}

} // namespace quorbel::updater
