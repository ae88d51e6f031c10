// The updater plug-in: the page's commands over the check, download (with verification) and install steps.
#include "updater/Updater.h"

#include "app/Config.h"

#include "base/Executable.h"
#include "base/Notice.h"
#include "base/OsError.h"
#include "bridge/WorkerPool.h"
#include "platform/MainThread.h"
#include "updater/Bucket.h"
#include "updater/Progress.h"
#include "updater/Question.h"
#include "updater/check/Check.h"
#include "updater/install/Install.h"
#include "updater/verify/Download.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <limits.h>
#include <mutex>
#include <stop_token>
#include <unistd.h>

namespace quorbel {

using namespace updater;
using nlohmann::json;

namespace {

// A found update: what the manifest offers, how to fetch and verify it, and what installing it replaces.
class PendingUpdate final : public Resource {
  public:
    PendingUpdate(Offer offer, DownloadPlan plan, std::optional<DeltaPlan> delta, BundleTarget target)
        : offer(std::move(offer)), plan(std::move(plan)), delta(std::move(delta)), target(std::move(target)) {
    }
    const Offer offer;
    const DownloadPlan plan;
    const std::optional<DeltaPlan> delta; // from the running release, when the manifest lists one
    const BundleTarget target;
};

class DownloadedBytes final : public Resource {
  public:
    explicit DownloadedBytes(VerifiedArchive archive) : archive(std::move(archive)) {}
    const VerifiedArchive archive;
};

class ChannelEvents final : public DownloadEvents {
  public:
    explicit ChannelEvents(Channel& channel) : m_channel(channel) {}
    void started(std::optional<uint64_t> length) override {
        m_channel.send_json_text(R"({"event":"Started","data":{"contentLength":)" +
                                 (length ? std::to_string(*length) : std::string("null")) + "}}");
    }
    void progress(std::size_t length) override {
        m_channel.send_json_text(R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(length) +
                                 "}}");
    }
    void finished() override { m_channel.send_json_text(R"({"event":"Finished"})"); }

  private:
    Channel& m_channel;
};

// A download nobody watches: the one made in the background for an installation at quit.
class NoEvents final : public DownloadEvents {
  public:
    void started(std::optional<uint64_t>) override {}
    void progress(std::size_t) override {}
    void finished() override {}
};

// "headers": an array of [name, value] string pairs.
Result<std::optional<HeaderList>> headers_arg(const Invocation& call) {
    auto value = TRY(call.optional_arg<json>("headers"));
    if (!value)
        return std::optional<HeaderList>();
    auto invalid = [&](std::string reason) { return failure(call.args_error("headers", reason)); };
    if (!value->is_array())
        return invalid(invalid_type(*value, "a sequence"));
    HeaderList headers;
    for (const auto& pair : *value) {
        if (!pair.is_array())
            return invalid(invalid_type(pair, "a tuple of size 2"));
        if (pair.size() != 2)
            return invalid("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
        for (const auto& part : pair) {
            if (!part.is_string())
                return invalid(invalid_type(part, "a string"));
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return std::optional<HeaderList>(std::move(headers));
}

Result<std::optional<std::chrono::milliseconds>> timeout_arg(const Invocation& call) {
    auto value = TRY(call.optional_arg<uint64_t>("timeout"));
    if (!value)
        return std::optional<std::chrono::milliseconds>();
    auto capped = std::min<uint64_t>(*value, static_cast<uint64_t>(std::chrono::milliseconds::max().count()));
    return std::optional(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped)));
}

// The installation helper runs on the main thread; this worker waits for its outcome.
Elevate elevate_on_main_thread(Platform& platform) {
    return [&platform](const std::vector<std::string>& argv) -> Result<> {
        return wait_on_main_thread<Result<>>(
            platform,
            [&platform, argv](std::function<void(Result<>)> done) { done(platform.run_elevated(argv)); },
            failure("the main thread did not take the task"));
    };
}

class UpdaterPlugin final : public Plugin {
  public:
    explicit UpdaterPlugin(UpdaterOptions options) : m_options(std::move(options)) {
#ifdef QUORBEL_TEST_CA
        if (!m_options.extra_ca_file)
            m_options.extra_ca_file = QUORBEL_TEST_CA;
#endif
        m_commands.add("check", Mode::Async,
                       reported("check", [this](Invocation& call) { return check(call); }));
        m_commands.add("download", Mode::Async, reported("download", [this](Invocation& call) {
                           return download(call, AndInstall::No);
                       }));
        m_commands.add("download_and_install", Mode::Async,
                       reported("download_and_install",
                                [this](Invocation& call) { return download(call, AndInstall::Yes); }));
        m_commands.add("install", Mode::Async,
                       reported("install", [this](Invocation& call) { return install(call); }));
    }

    std::string name() const override {
        return "updater";
    }
    std::optional<CatalogueEntry> catalogue_entry() const override {
        return make_catalogue_entry({"updater", "check download download_and_install install", "*"});
    }
    const CommandTable& commands() const override {
        return m_commands;
    }

    Result<> initialize(const PluginInit& init) override {
        auto settings = parse_settings(init.settings);
        if (!settings)
            return failure("Error deserializing 'plugins.updater' within your Orvix configuration: " +
                           settings.error());
        m_settings = std::move(*settings);
        m_context.current_version = TRY(parse_version(init.config.app_version));
        m_context.extra_ca_file = m_options.extra_ca_file;
        m_context.limits = m_options.limits;
        m_context.rollout.bucket = [this] { return bucket(); };
        // The page's requests follow the desktop's proxies (WebKit asks the same resolver); the update's too.
        m_context.proxies_for = [this](const std::string& url) { return m_platform->proxies_for(url); };
        m_executable = m_options.executable_path ? Result<std::string>(*m_options.executable_path)
                                                 : current_executable();
        m_identifier = init.config.identifier;
        m_platform = &init.platform;
        m_app_name = init.config.app_name;
        m_workers = &init.bridge.workers();
        // What an installation that was killed left behind goes now, while no installation of ours runs.
        if (auto target = install_target(); target && check_release_bundle(*target))
            clean_interrupted_installs(*target);
        if (m_settings.install_on_quit) {
            set_quit_state(QuitState::Checking);
            m_workers->spawn([this] { prepare_install_on_quit(); });
        }
        return {};
    }

    // Nobody is left to see a transfer's result or to approve an installation: every check and download
    // ends now (within libcurl's next progress call, at most a second), and none starts or installs later.
    // Only an update downloaded and verified in the background before the end installs now, without
    // administrator rights and without a restart: the next start runs it.
    void on_exit() override {
        m_exit.request_stop();
        std::unique_lock lock(m_quit_mutex);
        m_quit_changed.wait(lock, [this] {
            return m_quit_state != QuitState::Checking && m_quit_state != QuitState::Downloading;
        });
        if (m_quit_state != QuitState::Ready)
            return;
        m_quit_state = QuitState::Done;
        auto installed = install_update(
            m_quit_update->target, *m_quit_archive, [](const std::vector<std::string>&) -> Result<> {
                return failure("administrator rights cannot be asked for as the application quits");
            });
        if (!installed)
            notice("updater install at quit failed", installed.error());
    }

    bool offers(MenuCommand command) const override {
        return command == MenuCommand::CheckForUpdates;
    }

    // One check from the menu at a time: choosing the item again while one runs (its dialogs, its download)
    // does nothing.
    void on_menu_command(MenuCommand command, std::optional<std::string> window) override {
        if (command != MenuCommand::CheckForUpdates || m_exit.stop_requested() || m_menu_check.exchange(true))
            return;
        m_workers->spawn([this, window = std::move(window)] {
            check_from_menu(window.value_or(""));
            m_menu_check.store(false);
        });
    }

  private:
    enum class AndInstall { No, Yes };

    // The installation at quit: the check at start, then the background download, then a verified archive
    // that on_exit installs. Off: the setting is off, nothing was found, or the ordinary prompt takes over.
    enum class QuitState { Off, Checking, Downloading, Ready, Done };

    // A flag for one transfer, set when the application ends.
    class StopOnExit {
      public:
        explicit StopOnExit(std::stop_token exit)
            : m_callback(std::move(exit), [this] { flag.store(true); }) {}
        std::atomic<bool> flag{false};

      private:
        std::stop_callback<std::function<void()>> m_callback;
    };

    // The page only writes a failure to its console, which nobody sees in a product build: each failure also
    // goes to standard error as one line.
    static CommandFn reported(std::string command, CommandFn run) {
        return [command = std::move(command), run = std::move(run)](Invocation& call) -> Result<Response> {
            auto result = run(call);
            if (!result && result.error() != cancelled_text)
                notice("updater " + command + " failed", result.error());
            return result;
        };
    }

    // Read or drawn at the first check that meets a staged rollout, then kept for the run.
    uint32_t bucket() {
        std::lock_guard lock(m_bucket_mutex);
        if (!m_bucket) {
            // The identifier names one folder inside the data folder, never a path of its own.
            auto data = m_platform->user_data_folder();
            bool one_name = !m_identifier.empty() && m_identifier != "." && m_identifier != ".." &&
                            m_identifier.find('/') == std::string::npos;
            m_bucket = rollout_bucket(
                data && one_name ? std::optional(std::filesystem::path(*data) / m_identifier) : std::nullopt,
                m_context.current_version.text());
        }
        return *m_bucket;
    }

    // The bundle that an installation would replace.
    Result<BundleTarget> install_target() const {
        if (!m_executable)
            return failure(m_executable.error());
        return bundle_target_of(*m_executable, m_identifier, m_app_name);
    }

    // A check as the options make it; a found update comes back ready to download and install.
    Result<std::shared_ptr<PendingUpdate>> find_update(const CheckOptions& options) {
        auto plan = TRY(plan_check(m_settings, options));
        // A program that does not know its own bundle cannot take an update: no server is asked.
        auto target = TRY(install_target());
        auto update = TRY(check_for_update(m_settings, plan, options, m_context));
        if (!update)
            return std::shared_ptr<PendingUpdate>();
        auto download = download_plan(update->offer, update->route, m_settings.trusted_pubkeys(), m_app_name);
        auto delta = delta_plan(update->offer, update->route, m_settings.trusted_pubkeys(), m_app_name);
        return std::make_shared<PendingUpdate>(std::move(update->offer), std::move(download),
                                               std::move(delta), std::move(target));
    }

    Result<Response> check(Invocation& call) {
        CheckOptions options;
        options.headers = TRY(headers_arg(call)).value_or(HeaderList{});
        options.timeout = TRY(timeout_arg(call));
        options.proxy = TRY(call.optional_arg<std::string>("proxy"));
        options.target = TRY(call.optional_arg<std::string>("target"));
        StopOnExit stop(m_exit.get_token());
        options.cancel = &stop.flag;
        auto pending = TRY(find_update(options));
        if (!pending)
            return json(nullptr);
        auto facts = facts_of(*pending, options.cancel);
        auto question = update_question(facts);
        nlohmann::ordered_json more{
            {"downloadSize", facts.download_size ? json(*facts.download_size) : json(nullptr)},
            {"metered", facts.metered},
            {"question", {{"title", question.title}, {"message", question.message}, {"ask", question.ask}}}};
        // The native side installs this update as the application quits: the page then does not ask.
        if (installs_on_quit(pending->offer.version.text()))
            more["installOnQuit"] = true;
        auto rid = call.webview().resources.add(pending);
        return JsonText{update_record(pending->offer, rid, more)};
    }

    // What the question needs, known before any byte of the update is fetched: whether this copy can install
    // it at all (the folder, administrator rights, the room), and on a metered connection what the download
    // carries (the manifest's size, else the server's announced length).
    UpdateFacts facts_of(const PendingUpdate& pending, const std::atomic<bool>* cancel) const {
        const auto& offer = pending.offer;
        const auto& delta = pending.delta;
        const auto& download = pending.plan;
        UpdateFacts facts;
        facts.version = offer.version.text();
        facts.critical = offer.critical;
        facts.metered = m_platform->network_metered();
        facts.download_size = delta ? offer.delta->size : offer.size;
        if (facts.metered && !facts.download_size)
            facts.download_size = announced_size(delta ? delta->url : download.url,
                                                 delta ? delta->route : download.route, cancel);
        if (auto can = check_can_install(pending.target, offer.unpacked_size, m_platform->can_elevate());
            !can)
            facts.cannot_install = can.error();
        return facts;
    }

    // On a metered connection the whole release, after a failed delta, is a larger download than the user
    // agreed to: they are asked again.
    bool whole_release_agreed(const PendingUpdate& pending, const std::string& window) {
        UpdateFacts facts;
        facts.version = pending.offer.version.text();
        facts.metered = m_platform->network_metered();
        facts.download_size = pending.offer.size;
        if (!needs_metered_consent(facts))
            return true;
        MessageDialog dialog;
        dialog.title = "Update Available";
        dialog.message = "The smaller download of update " + facts.version +
                         " could not be used. The whole release is " +
                         (facts.download_size ? "a " + decimal_size_text(*facts.download_size) + " download"
                                              : "a download of unknown size") +
                         ", and your connection is metered. Download it now?";
        dialog.kind = MessageKind::Warning;
        dialog.buttons = {"Yes", "Later"};
        dialog.parent_window = window;
        return wait_on_main_thread<bool>(
            *m_platform,
            [this, dialog](std::function<void(bool)> done) {
                m_platform->show_message(
                    dialog, [done](std::optional<std::size_t> button) { done(button && *button == 0); });
            },
            false);
    }

    // Whether the update of `version` will install at quit, once the check at start has decided.
    bool installs_on_quit(const std::string& version) {
        if (!m_settings.install_on_quit)
            return false;
        std::unique_lock lock(m_quit_mutex);
        m_quit_changed.wait(lock, [this] { return m_quit_state != QuitState::Checking; });
        return (m_quit_state == QuitState::Downloading || m_quit_state == QuitState::Ready) &&
               m_quit_update->offer.version.text() == version;
    }

    void set_quit_state(QuitState state, std::shared_ptr<PendingUpdate> update = nullptr) {
        {
            std::lock_guard lock(m_quit_mutex);
            m_quit_state = state;
            if (update)
                m_quit_update = std::move(update);
        }
        m_quit_changed.notify_all();
    }

    // On a worker at start: checks without asking and, when the update can install without the user (not
    // on a metered network, not needing administrator rights), downloads and verifies it for on_exit. The
    // archive stays in memory: a kill leaves nothing on disk.
    void prepare_install_on_quit() {
        StopOnExit stop(m_exit.get_token());
        CheckOptions options;
        options.cancel = &stop.flag;
        auto found = find_update(options);
        if (!found || !*found) {
            if (!found && found.error() != cancelled_text)
                notice("updater check at start failed", found.error());
            return set_quit_state(QuitState::Off);
        }
        auto pending = std::move(*found);
        // A metered network waits for the user's answer, and so does an installation that needs a
        // password.
        if (m_platform->network_metered())
            return set_quit_state(QuitState::Off);
        if (!check_can_install(pending->target, pending->offer.unpacked_size, false))
            return set_quit_state(QuitState::Off);
        set_quit_state(QuitState::Downloading, pending);
        NoEvents events;
        DownloadOptions download;
        download.cancel = &stop.flag;
        auto archive = download_update(pending->plan, download, events);
        if (!archive && archive.error() != cancelled_text)
            notice("updater download for the installation at quit failed", archive.error());
        {
            std::lock_guard lock(m_quit_mutex);
            // A download cut by the application's end installs nothing; neither does one that the menu's
            // check overtook.
            if (archive && !stop.flag.load() && m_quit_state == QuitState::Downloading) {
                m_quit_archive.emplace(std::move(*archive));
                m_quit_state = QuitState::Ready;
            } else if (m_quit_state == QuitState::Downloading) {
                m_quit_state = QuitState::Off;
            }
        }
        m_quit_changed.notify_all();
    }

    // Waits on this worker for the user's answer to a message; none when the application ends meanwhile.
    std::optional<std::size_t> ask(MessageDialog dialog) {
        using Answer = std::optional<std::size_t>;
        auto pending = std::make_shared<PendingAnswer<Answer>>();
        std::stop_callback on_exit(m_exit.get_token(), [pending] { pending->answer(std::nullopt); });
        return wait_on_main_thread<Answer>(
            *m_platform, pending,
            [this, dialog = std::move(dialog)](std::function<void(Answer)> done) mutable {
                m_platform->show_message(std::move(dialog), std::move(done));
            },
            std::nullopt);
    }

    void tell(std::string title, std::string message, MessageKind kind, const std::string& window) {
        ask({std::move(title), std::move(message), kind, {"OK"}, window_or_none(window)});
    }

    static std::optional<std::string> window_or_none(const std::string& window) {
        return window.empty() ? std::nullopt : std::optional(window);
    }

    // "Check for Updates…": the page's prompt, made natively so that it works whatever page is loaded,
    // and past a staged rollout (the user asked). It says what it found either way.
    void check_from_menu(const std::string& window) {
        StopOnExit stop(m_exit.get_token());
        CheckOptions options;
        options.user_asked = true;
        options.cancel = &stop.flag;
        auto found = find_update(options);
        if (!found) {
            if (found.error() == cancelled_text)
                return;
            notice("updater check failed", found.error());
            return tell("Update Check Failed", m_app_name + " could not check for updates: " + found.error(),
                        MessageKind::Warning, window);
        }
        if (!*found)
            return tell("You're up to date",
                        m_app_name + " " + m_context.current_version.text() + " is the newest version.",
                        MessageKind::Info, window);
        auto pending = std::move(*found);
        auto question = update_question(facts_of(*pending, &stop.flag));
        if (!question.ask)
            return tell(question.title, question.message, MessageKind::Warning, window);
        auto answer = ask(
            {question.title, question.message, MessageKind::Info, {"Yes", "Later"}, window_or_none(window)});
        if (answer != std::size_t(0))
            return;
        NoEvents events;
        auto installed = install_with_progress(*pending, DownloadOptions{}, window, events);
        if (!installed) {
            if (installed.error() == cancelled_text)
                return;
            notice("updater download_and_install failed", installed.error());
            return tell("Update Failed", installed.error(), MessageKind::Warning, window);
        }
        {
            // What the background downloaded for the quit is older now, or the same: it must not install.
            std::lock_guard lock(m_quit_mutex);
            if (m_quit_state == QuitState::Ready || m_quit_state == QuitState::Downloading)
                m_quit_state = QuitState::Done;
        }
        m_quit_changed.notify_all();
        if (m_options.restart)
            m_platform->dispatch(m_options.restart);
    }

    // Downloads (by delta when the manifest offers one from this release), verifies and installs
    // `pending` while a progress window above `parent` shows it; the user may cancel until the last byte.
    Result<> install_with_progress(const PendingUpdate& pending, DownloadOptions options,
                                   const std::string& parent, DownloadEvents& forward) {
        // A program that could not install the update is told so before any byte of the archive is
        // fetched.
        TRY(check_can_install(pending.target, pending.offer.unpacked_size, m_platform->can_elevate()));
        UpdateProgress progress(*m_platform, m_app_name, pending.offer.version.text(), parent, forward);
        std::stop_callback stop_on_exit(m_exit.get_token(), [&progress] { progress.cancel(); });
        options.cancel = &progress.cancel_flag();
        if (pending.delta) {
            auto by_delta = install_by_delta(pending, options, progress);
            if (by_delta || progress.cancel_flag().load())
                return by_delta ? Result<>() : failure(std::string(cancelled_text));
            // Whatever went wrong, the bundle is as it was: the whole release still installs.
            notice("update " + pending.offer.version.text() + " by delta failed",
                   by_delta.error() + "; downloading the whole release instead");
            if (!whole_release_agreed(pending, parent))
                return failure(std::string(cancelled_text));
        }
        auto archive = TRY(download_update(pending.plan, options, progress));
        // A cancel that came after the last byte still leaves the bundle as it is.
        if (progress.cancel_flag().load())
            return failure(std::string(cancelled_text));
        progress.installing();
        return install_update(pending.target, archive, elevate_on_main_thread(*m_platform));
    }

    Result<Response> download(Invocation& call, AndInstall and_install) {
        auto rid = TRY(call.arg<uint32_t>("rid"));
        auto channel = TRY(call.channel_arg("onEvent"));
        DownloadOptions options;
        options.headers = TRY(headers_arg(call));
        options.timeout = TRY(timeout_arg(call));
        auto pending = TRY(call.webview().resources.get<PendingUpdate>(rid));
        ChannelEvents events(channel);
        if (and_install == AndInstall::Yes) {
            // The page's own prompt ends here: from now on the user watches the update in a window and
            // may stop it.
            TRY(install_with_progress(*pending, std::move(options), call.webview().window->label, events));
            return json(nullptr);
        }
        StopOnExit stop(m_exit.get_token());
        options.cancel = &stop.flag;
        auto archive = TRY(download_update(pending->plan, options, events));
        return json(call.webview().resources.add(std::make_shared<DownloadedBytes>(std::move(archive))));
    }

    // Fetches the delta from the running release, builds the new bundle from the installed one and swaps
    // it in.
    Result<> install_by_delta(const PendingUpdate& pending, const DownloadOptions& options,
                              UpdateProgress& progress) {
        auto delta = TRY(download_delta(*pending.delta, options, progress));
        if (progress.cancel_flag().load())
            return failure(std::string(cancelled_text));
        progress.installing();
        return install_delta(pending.target, delta, elevate_on_main_thread(*m_platform));
    }

    Result<Response> install(Invocation& call) {
        auto update_rid = TRY(call.arg<uint32_t>("updateRid"));
        auto bytes_rid = TRY(call.arg<uint32_t>("bytesRid"));
        auto pending = TRY(call.webview().resources.get<PendingUpdate>(update_rid));
        auto bytes = TRY(call.webview().resources.get<DownloadedBytes>(bytes_rid));
        if (m_exit.stop_requested())
            return failure(std::string(cancelled_text));
        TRY(install_update(pending->target, bytes->archive, elevate_on_main_thread(*m_platform)));
        // Not fatal: the page may have closed the bytes meanwhile.
        call.webview().resources.close(bytes_rid);
        return json(nullptr);
    }

    UpdaterOptions m_options;
    CommandTable m_commands;
    Settings m_settings;
    CheckContext m_context;
    Result<std::string> m_executable = failure("unknown"); // the system's error text when unknown
    std::string m_identifier;                              // which a bundle must name to be replaced
    Platform* m_platform = nullptr;
    std::string m_app_name;
    std::stop_source m_exit;
    std::mutex m_bucket_mutex;
    std::optional<uint32_t> m_bucket;
    WorkerPool* m_workers = nullptr;
    std::atomic<bool> m_menu_check{false};
    std::mutex m_quit_mutex;
    std::condition_variable m_quit_changed;
    QuitState m_quit_state = QuitState::Off;
    std::shared_ptr<PendingUpdate> m_quit_update;
    std::optional<VerifiedArchive> m_quit_archive;
};

} // namespace

std::shared_ptr<Plugin> make_updater_plugin(UpdaterOptions options) {
    return std::make_shared<UpdaterPlugin>(std::move(options));
}

} // namespace quorbel
