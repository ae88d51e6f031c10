// The work of an update, which shows nothing itself: what a check found, what the question needs, the
// download and the installation by archive or by delta. The drivers (the page's commands, the menu's check,
// the installation at quit) take their turns over one core and reach the person through UpdateUser.
#pragma once

#include "base/Result.h"
#include "platform/Platform.h"
#include "updater/check/Check.h"
#include "updater/check/Settings.h"
#include "updater/core/EndpointWaits.h"
#include "updater/core/Trial.h"
#include "updater/core/User.h"
#include "updater/core/Wording.h"
#include "updater/download/Download.h"
#include "updater/install/Install.h"
#include "updater/install/Target.h"
#include "updater/verify/Verified.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::updater {

// A found update: what the manifest offers and the route its check took, and what installing it replaces.
struct FoundUpdate {
    Update update;
    BundleTarget target;

    const Offer& offer() const { return update.offer; }
    std::string version() const { return update.offer.version.text(); }
};

// A flag for one transfer, set when the application ends.
class StopOnExit {
  public:
    explicit StopOnExit(std::stop_token exit) : m_callback(std::move(exit), [this] { flag.store(true); }) {}
    std::atomic<bool> flag{false};

  private:
    std::stop_callback<std::function<void()>> m_callback;
};

// The two checks of a start that ask the same question unasked: the page's, and the background check of the
// installation at quit.
enum class StartCheck { Page, AtQuit };

struct CoreSetup {
    Settings settings;
    CheckContext context; // its rollout bucket and proxies are the core's to fill in
    Result<std::string> executable = failure("unknown"); // the system's error text when unknown
    std::string identifier;                              // which a bundle must name to be replaced
    std::string app_name;
};

class UpdaterCore {
  public:
    UpdaterCore(CoreSetup, Platform&);
    UpdaterCore(const UpdaterCore&) = delete;
    UpdaterCore& operator=(const UpdaterCore&) = delete;

    const Settings& settings() const { return m_settings; }
    const std::string& app_name() const { return m_app_name; }
    std::string current_version() const { return m_context.current_version.text(); }
    // Where a check's word that the running release was withdrawn goes; set before the first check.
    void on_withdrawn(std::function<void(const GoBackOffer&)> told) {
        m_context.withdrawn = [this, told = std::move(told)](const GoBackOffer& back) {
            m_withdrawn.store(true);
            told(back);
        };
    }
    // Whether a check of this run found the running release withdrawn: no word that it is up to date then.
    bool running_release_withdrawn() const { return m_withdrawn.load(); }

    // The bundle that an installation would replace.
    Result<BundleTarget> install_target() const;

    // Held while work of this run is under way: the core's own checks, downloads and installations hold one,
    // and the periodic check one from its check to its end. A question on screen counts by the platform
    // (Platform::message_open), and the menu's check by its own turn.
    class Busy {
      public:
        Busy(Busy&& other) noexcept : m_core(std::exchange(other.m_core, nullptr)) {}
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        Busy& operator=(Busy&&) = delete;
        ~Busy() {
            if (m_core)
                m_core->m_busy.fetch_sub(1);
        }

      private:
        friend class UpdaterCore;
        explicit Busy(const UpdaterCore& core) : m_core(&core) {}
        const UpdaterCore* m_core;
    };
    Busy busy() const;
    // One only when nothing else is under way: work nobody asked for, which must not run beside another.
    std::optional<Busy> busy_if_idle() const;
    // How many marks are held now, the caller's own included.
    int busy_count() const { return m_busy.load(); }

    // Once a run, before any installation of the run: what an installation that was killed left beside the
    // bundle goes, while none of ours runs. A worker runs it after the page has loaded; an installation that
    // comes first runs it itself, and a second caller waits for the first. What still could not be removed.
    const std::vector<Leftover>& clean_up_interrupted_installs() const;

    // Of the leftovers the clean-up could not remove, those this copy has not told the person of yet; from
    // now on they count as told (leftovers_to_tell, in this copy's data folder).
    std::vector<Leftover> leftovers_to_tell(const std::vector<Leftover>&) const;

    // Whether administrator rights can be asked for at all.
    bool can_elevate() const { return m_platform.can_elevate(); }

    // A worker: removes the leftover with administrator rights (one prompt, on the main thread while this
    // worker waits), only while the same folder stands at its path.
    Result<> remove_leftover_as_administrator(const Leftover&) const;

    // A check as the options make it: asks the endpoints. Null when no newer version is published for this
    // copy. A program that does not know its own bundle cannot take an update: then no server is asked.
    Result<std::shared_ptr<const FoundUpdate>> find_update(const CheckOptions&);

    // The start's check, asked by each of its two checks once: the first to come asks the server, and the
    // other takes the same answer (waiting for it while it is asked), so that a start sends one request.
    // A check with options of its own (headers, a time limit, a proxy, a target, the person's request), a
    // second one by the same driver, or one after a cancelled answer asks for itself.
    Result<std::shared_ptr<const FoundUpdate>> find_update_at_start(StartCheck, const CheckOptions&);

    // What the question needs, known before any byte of the update is fetched: asks the disk whether this
    // copy can install it at all (the folder, administrator rights, the room) and, on a metered connection
    // when the manifest gives no size, the server for the download's announced length.
    UpdateFacts probe_disk_and_server(const FoundUpdate&, const std::atomic<bool>* cancel) const;

    // This copy's trial of a newly installed release, and the releases that failed theirs here.
    TrialFile& trial() { return m_trial; }

    // The folder of this copy's own files in the user's data folder; none when either is unknown.
    std::optional<std::filesystem::path> data_folder() const { return own_data_folder(); }

    // Why `found` could not start on this computer before (it failed its trial here); none when it has not.
    // A check that nobody asked for (the page's at start, the one for the installation at quit) does not
    // offer such a release unless it is critical.
    std::optional<FailedRelease> failed_trial(const FoundUpdate&) const;

    // Whether the update installs without anybody's word: not on a metered connection, and not when it needs
    // administrator rights (asks the disk).
    bool installs_unattended(const FoundUpdate&) const;

    // On a metered connection nothing beyond `told_size` (the size the question named; metered_free_bytes
    // when it named none) is fetched: nobody is there to be asked for more, and the download fails.
    Result<VerifiedArchive> download(const FoundUpdate&, const DownloadOptions&, DownloadEvents&,
                                     std::optional<uint64_t> told_size = std::nullopt) const;
    // A release installed with the previous one kept beside it is put on trial.
    Result<> install(const FoundUpdate&, const VerifiedArchive&, Elevation) const;

    // Downloads (by delta when the manifest offers one from this release), verifies and installs the update
    // while a progress window above `parent` shows it; the person may cancel until the last byte, and the
    // application's end cancels too. A failed delta falls back to the whole release, which a metered
    // connection asks about first. On a metered connection a download that turns out larger than `told_size`
    // (the size the question named; metered_free_bytes when it named none) is asked about again before a
    // byte beyond it.
    Result<> download_and_install(const FoundUpdate&, DownloadOptions, UpdateUser&, const std::string& parent,
                                  DownloadEvents& forward, std::stop_token exit,
                                  std::optional<uint64_t> told_size) const;

  private:
    uint32_t bucket();
    // The folder of this copy's own files in the user's data folder; none when either is unknown.
    std::optional<std::filesystem::path> own_data_folder() const;
    Trust trust() const;
    // What the platform can do: ask for administrator rights, or not.
    Elevation available_elevation() const;
    Result<> install_by_delta(const FoundUpdate&, const DownloadOptions&, ProgressView&) const;
    // The options of a download that the person was told is `told_size` large: on a metered connection they
    // bound it there, and `ask` (unset: nobody) is asked for more.
    // The options of a download written to this copy's cache folder as it arrives (when it has one).
    DownloadOptions with_part_folder(DownloadOptions) const;
    DownloadOptions within_told_size(DownloadOptions, std::optional<uint64_t> told_size,
                                     std::function<bool(std::optional<uint64_t>)> ask) const;
    Elevate elevate(Elevation) const;
    // After an installation of `found`: on trial when the bundle it replaced was kept as the way back.
    Result<> put_on_trial_if_kept(const FoundUpdate&, Result<> installed) const;

    Settings m_settings;
    CheckContext m_context;
    mutable std::atomic<int> m_busy{0};
    std::atomic<bool> m_withdrawn{false};
    mutable std::once_flag m_clean_up_once;
    mutable std::vector<Leftover> m_left_behind; // by the clean-up
    Result<std::string> m_executable;
    std::string m_identifier;
    std::string m_app_name;
    Platform& m_platform;
    std::mutex m_bucket_mutex;
    std::optional<uint32_t> m_bucket;
    // The kept manifest and the record of signed ones are read and written by whichever check runs; two at
    // once take turns.
    std::mutex m_manifest_mutex;
    // The start's answer (find_update_at_start), and which of the start's checks took it.
    std::mutex m_start_mutex;
    std::condition_variable m_start_changed;
    bool m_start_asking = false;
    std::optional<Result<std::shared_ptr<const FoundUpdate>>> m_start_answer;
    bool m_start_taken[2] = {false, false};
    mutable TrialFile m_trial; // after what own_data_folder reads
    EndpointWaitsFile m_waits; // after what own_data_folder reads
};

} // namespace quorbel::updater
