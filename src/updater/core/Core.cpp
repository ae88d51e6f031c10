// The updater's work: the check, the question's facts, the download and the installation.
#include "updater/core/Core.h"

#include "base/Notice.h"
#include "base/StartMarks.h"
#include "platform/MainThread.h"
#include "updater/core/Bucket.h"
#include "updater/core/KeptManifest.h"
#include "updater/core/Leftovers.h"
#include "updater/core/ManifestTrust.h"
#include "updater/download/Part.h"
#include "updater/install/Kept.h"
#include "updater/verify/ManifestSignature.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace quorbel::updater {

UpdaterCore::UpdaterCore(CoreSetup setup, Platform& platform)
    : m_settings(std::move(setup.settings)), m_context(std::move(setup.context)),
      m_executable(std::move(setup.executable)), m_identifier(std::move(setup.identifier)),
      m_app_name(std::move(setup.app_name)), m_platform(platform), m_trial(own_data_folder()),
      m_waits(own_data_folder(), m_settings.endpoints) {
    m_context.rollout.bucket = [this] { return bucket(); };
    // The page's requests follow the desktop's proxies (WebKit asks the same resolver); the update's too.
    m_context.proxies_for = [this](const std::string& url) { return m_platform.proxies_for(url); };
    // A copy without a data folder keeps no manifest, as it keeps no rollout place: every check asks whole.
    m_context.manifests.recall = [this]() -> std::optional<KeptManifest> {
        auto folder = own_data_folder();
        if (!folder)
            return std::nullopt;
        std::lock_guard lock(m_manifest_mutex);
        return read_kept_manifest(*folder, m_context.limits.manifest_bytes);
    };
    m_context.manifests.keep = [this](const KeptManifest& kept) {
        auto folder = own_data_folder();
        if (!folder)
            return;
        std::lock_guard lock(m_manifest_mutex);
        if (!keep_manifest(*folder, kept))
            notice("updater check", "the manifest could not be kept in " + folder->string() +
                                        "; the next check asks for all of it again");
    };
    m_context.manifests.forget = [this] {
        auto folder = own_data_folder();
        if (!folder)
            return;
        std::lock_guard lock(m_manifest_mutex);
        forget_kept_manifest(*folder);
    };
    // A copy without a data folder remembers no signed manifest either: each check weighs its manifest alone.
    m_context.trust.recall = [this]() -> TrustRecord {
        auto folder = own_data_folder();
        if (!folder)
            return {};
        std::lock_guard lock(m_manifest_mutex);
        return read_manifest_trust(*folder);
    };
    // Under the lock the record only rises, whichever of two checks comes last.
    m_context.trust.keep = [this](uint64_t sequence) {
        auto folder = own_data_folder();
        if (!folder)
            return;
        std::lock_guard lock(m_manifest_mutex);
        if (!keep_manifest_trust(*folder, sequence))
            notice("updater check",
                   "the record of the signed manifest accepted could not be kept in " + folder->string());
    };
    m_context.vouch = manifest_vouch(m_settings.trusted_pubkeys(), m_app_name);
    // Every check of this copy (at start, from the menu, at quit) keeps what its endpoints said.
    m_context.pace = &m_waits;
    m_context.app_name = m_app_name;
}

// Read or drawn at the first check that meets a staged rollout, then kept for the run.
uint32_t UpdaterCore::bucket() {
    std::lock_guard lock(m_bucket_mutex);
    if (!m_bucket)
        m_bucket = rollout_bucket(own_data_folder(), m_identifier, m_context.current_version.text());
    return *m_bucket;
}

std::optional<std::filesystem::path> UpdaterCore::own_data_folder() const {
    // The identifier names one folder inside the data folder, never a path of its own.
    auto data = m_platform.user_data_folder();
    bool one_name = !m_identifier.empty() && m_identifier != "." && m_identifier != ".." &&
                    m_identifier.find('/') == std::string::npos;
    if (!data || !one_name)
        return std::nullopt;
    return std::filesystem::path(*data) / m_identifier;
}

Trust UpdaterCore::trust() const {
    return {m_settings.trusted_pubkeys(), m_app_name};
}

Elevation UpdaterCore::available_elevation() const {
    return m_platform.can_elevate() ? Elevation::MayAsk : Elevation::Never;
}

UpdaterCore::Busy UpdaterCore::busy() const {
    m_busy.fetch_add(1);
    return Busy(*this);
}

std::optional<UpdaterCore::Busy> UpdaterCore::busy_if_idle() const {
    int idle = 0;
    if (!m_busy.compare_exchange_strong(idle, 1))
        return std::nullopt;
    return Busy(*this);
}

Result<BundleTarget> UpdaterCore::install_target() const {
    if (!m_executable)
        return failure(m_executable.error());
    return bundle_target_of(*m_executable, m_identifier, m_app_name);
}

const std::vector<Leftover>& UpdaterCore::clean_up_interrupted_installs() const {
    std::call_once(m_clean_up_once, [this] {
        if (auto target = install_target(); target && check_release_bundle(*target))
            m_left_behind = clean_interrupted_installs(*target);
    });
    return m_left_behind;
}

std::vector<Leftover> UpdaterCore::leftovers_to_tell(const std::vector<Leftover>& leftovers) const {
    return updater::leftovers_to_tell(own_data_folder(), leftovers);
}

Result<> UpdaterCore::remove_leftover_as_administrator(const Leftover& leftover) const {
    // Root removes what stands at the path when the person answers: only the folder that was found.
    struct stat st;
    if (lstat(leftover.folder.c_str(), &st) != 0)
        return errno == ENOENT ? Result<>() : system_failure("lstat", errno);
    if (!S_ISDIR(st.st_mode) || st.st_ino != leftover.inode)
        return failure(leftover.folder.string() + " changed since the start; nothing was removed");
    return elevate(Elevation::MayAsk)(removal_argv(leftover.folder));
}

Result<std::shared_ptr<const FoundUpdate>> UpdaterCore::find_update(const CheckOptions& options) {
    auto busy_checking = busy();
    start_marks::mark("update check begun");
    struct Answered {
        ~Answered() { start_marks::mark("update check answered"); }
    } answered;
    auto plan = TRY(plan_check(m_settings, options, m_context));
    auto target = TRY(install_target());
    auto update = TRY(check_for_update(m_settings, plan, options, m_context));
    // A kept part of another release than the one offered now, or a week old, is of no more use.
    if (auto cache = m_platform.user_cache_folder(); cache && !m_identifier.empty())
        remove_part_unless(std::filesystem::path(*cache) / m_identifier,
                           update ? std::optional(update->offer.version.text()) : std::nullopt,
                           update ? update->offer.platform_key : std::string(), m_context.now());
    if (!update)
        return std::shared_ptr<const FoundUpdate>();
    return std::make_shared<const FoundUpdate>(FoundUpdate{std::move(*update), std::move(target)});
}

Result<std::shared_ptr<const FoundUpdate>> UpdaterCore::find_update_at_start(StartCheck who,
                                                                             const CheckOptions& options) {
    bool own_options =
        !options.headers.empty() || options.timeout || options.proxy || options.target || options.user_asked;
    auto index = static_cast<std::size_t>(who);
    std::unique_lock lock(m_start_mutex);
    if (own_options || m_start_taken[index]) {
        lock.unlock();
        return find_update(options);
    }
    m_start_taken[index] = true;
    m_start_changed.wait(lock, [this] { return !m_start_asking; });
    if (m_start_answer) {
        auto answer = *m_start_answer;
        // Both have taken it: nothing more is shared.
        if (m_start_taken[0] && m_start_taken[1])
            m_start_answer.reset();
        return answer;
    }
    m_start_asking = true;
    lock.unlock();
    auto answer = find_update(options);
    lock.lock();
    m_start_asking = false;
    // A check cut short by the application's end is no answer for the other.
    if (answer || !answer.error().is(ErrorKind::Cancelled))
        m_start_answer = answer;
    lock.unlock();
    m_start_changed.notify_all();
    return answer;
}

UpdateFacts UpdaterCore::probe_disk_and_server(const FoundUpdate& found,
                                               const std::atomic<bool>* cancel) const {
    const auto& offer = found.offer();
    const auto& fetched = offer.delta ? *offer.delta : offer.archive;
    UpdateFacts facts;
    facts.version = found.version();
    facts.critical = offer.critical;
    facts.metered = m_platform.network_metered();
    facts.download_size = fetched.size;
    facts.app_name = m_app_name;
    if (auto failed = failed_trial(found))
        facts.failed_before = failed->reason;
    if (facts.metered && !facts.download_size)
        facts.download_size = announced_size(fetched.url, found.update.route, cancel);
    if (auto can = check_can_install(found.target, offer.unpacked_size, available_elevation()); !can)
        facts.cannot_install = can.error().text();
    return facts;
}

std::optional<FailedRelease> UpdaterCore::failed_trial(const FoundUpdate& found) const {
    return m_trial.failure_of(found.version());
}

bool UpdaterCore::installs_unattended(const FoundUpdate& found) const {
    return !m_platform.network_metered() &&
           check_can_install(found.target, found.offer().unpacked_size, Elevation::Never);
}

DownloadOptions UpdaterCore::with_part_folder(DownloadOptions options) const {
    if (auto cache = m_platform.user_cache_folder())
        options.part_folder = part_folder(*cache, m_identifier);
    options.now = m_context.now;
    return options;
}

DownloadOptions UpdaterCore::within_told_size(DownloadOptions options, std::optional<uint64_t> told_size,
                                              std::function<bool(std::optional<uint64_t>)> ask) const {
    if (!m_platform.network_metered())
        return options;
    options.agreed_bytes = std::max(told_size.value_or(0), metered_free_bytes);
    options.ask_more = std::move(ask);
    return options;
}

Result<VerifiedArchive> UpdaterCore::download(const FoundUpdate& found, const DownloadOptions& options,
                                              DownloadEvents& events,
                                              std::optional<uint64_t> told_size) const {
    auto busy_downloading = busy();
    return download_update(found.update, trust(), within_told_size(with_part_folder(options), told_size, {}),
                           events);
}

// The helper runs through the elevation program on the main thread; this worker waits for its outcome.
Elevate UpdaterCore::elevate(Elevation elevation) const {
    if (elevation == Elevation::Never)
        return [](const std::vector<std::string>&) -> Result<> {
            return failure("administrator rights cannot be asked for as the application quits");
        };
    return [&platform = m_platform](const std::vector<std::string>& argv) -> Result<> {
        return wait_on_main_thread<Result<>>(
            platform,
            [&platform, argv](std::function<void(Result<>)> done) { done(platform.run_elevated(argv)); },
            failure("the main thread did not take the task"));
    };
}

Result<> UpdaterCore::install(const FoundUpdate& found, const VerifiedArchive& archive,
                              Elevation elevation) const {
    auto busy_installing = busy();
    clean_up_interrupted_installs();
    return put_on_trial_if_kept(found, install_update(found.target, archive, elevate(elevation)));
}

Result<> UpdaterCore::put_on_trial_if_kept(const FoundUpdate& found, Result<> installed) const {
    // The record beside the bundle names the folder at the bundle path, which the swap made anew: it names
    // this installation's bundle only when the installation kept the one it replaced. A copy without a data
    // folder remembers nothing of its updates (as its rollout place), so it has no trial to keep.
    if (installed && own_data_folder() && kept_release(found.target))
        m_trial.put_on_trial(found.version());
    // The installed release's download is kept no longer.
    if (auto cache = m_platform.user_cache_folder(); installed && cache && !m_identifier.empty())
        remove_part(std::filesystem::path(*cache) / m_identifier);
    return installed;
}

Result<> UpdaterCore::install_by_delta(const FoundUpdate& found, const DownloadOptions& options,
                                       ProgressView& progress) const {
    auto delta = TRY(download_delta(found.update, trust(), options, progress));
    if (progress.cancel_flag().load())
        return failure(cancelled());
    progress.installing();
    clean_up_interrupted_installs();
    return put_on_trial_if_kept(found, install_delta(found.target, delta, elevate(Elevation::MayAsk)));
}

Result<> UpdaterCore::download_and_install(const FoundUpdate& found, DownloadOptions options,
                                           UpdateUser& user, const std::string& parent,
                                           DownloadEvents& forward, std::stop_token exit,
                                           std::optional<uint64_t> told_size) const {
    auto busy_updating = busy();
    // A program that could not install the update is told so before any byte of the archive is fetched.
    TRY(check_can_install(found.target, found.offer().unpacked_size, available_elevation()));
    options = with_part_folder(std::move(options));
    auto progress = user.progress(found.version(), parent, forward);
    std::stop_callback stop_on_exit(std::move(exit), [&progress] { progress->cancel(); });
    options.cancel = &progress->cancel_flag();
    auto ask_more = [&](std::optional<uint64_t> real_size) {
        UpdateFacts facts;
        facts.version = found.version();
        facts.metered = true;
        facts.download_size = real_size;
        auto question = larger_download_question(facts);
        question.parent_window = parent;
        return user.ask(std::move(question)) == std::size_t(0);
    };
    if (found.offer().delta) {
        auto by_delta = install_by_delta(found, within_told_size(options, told_size, ask_more), *progress);
        if (by_delta || progress->cancel_flag().load())
            return by_delta ? Result<>() : failure(cancelled());
        // Whatever went wrong, the bundle is as it was: the whole release still installs.
        notice("update " + found.version() + " by delta failed",
               by_delta.error().logged() + "; downloading the whole release instead");
        // On a metered connection the whole release is a larger download than the person agreed to.
        UpdateFacts facts;
        facts.version = found.version();
        facts.metered = m_platform.network_metered();
        facts.download_size = found.offer().archive.size;
        if (needs_metered_consent(facts)) {
            auto question = whole_release_question(facts);
            question.parent_window = parent;
            if (user.ask(std::move(question)) != std::size_t(0))
                return failure(cancelled());
        }
        // What that question named, if it was asked.
        told_size = facts.download_size;
    }
    auto archive = TRY(
        download_update(found.update, trust(), within_told_size(options, told_size, ask_more), *progress));
    // A cancel that came after the last byte still leaves the bundle as it is.
    if (progress->cancel_flag().load())
        return failure(cancelled());
    progress->installing();
    return install(found, archive, Elevation::MayAsk);
}

} // namespace quorbel::updater
