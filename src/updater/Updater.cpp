// The updater plug-in's face: its settings, its commands and menu item, and the application's end, over one
// core and one driver per flow.
#include "updater/Updater.h"

#include "app/Config.h"

#include "base/Executable.h"
#include "base/Notice.h"
#include "bridge/WorkerPool.h"
#include "updater/core/Core.h"
#include "updater/core/Watch.h"
#include "updater/drivers/GoBack.h"
#include "updater/drivers/InstallAtQuit.h"
#include "updater/drivers/LeftoverNotice.h"
#include "updater/drivers/MenuCheck.h"
#include "updater/drivers/PageCommands.h"
#include "updater/drivers/PeriodicCheck.h"
#include "updater/drivers/TrialStarts.h"
#include "updater/user/PlatformUser.h"

#include <cstdio>
#include <memory>
#include <stop_token>
#include <unistd.h>

namespace quorbel {

using namespace updater;

namespace {

class UpdaterPlugin final : public UpdaterService {
  public:
    explicit UpdaterPlugin(UpdaterOptions options) : m_options(std::move(options)) {
#ifdef QUORBEL_TEST_CA
        if (!m_options.extra_ca_file)
            m_options.extra_ca_file = QUORBEL_TEST_CA;
#endif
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
        CoreSetup setup;
        setup.settings = std::move(*settings);
        setup.context.current_version = TRY(parse_version(init.config.app_version));
        setup.context.extra_ca_file = m_options.extra_ca_file;
        setup.context.limits = m_options.limits;
        if (m_options.now)
            setup.context.now = m_options.now;
        setup.executable = m_options.executable_path ? Result<std::string>(*m_options.executable_path)
                                                     : current_executable();
        setup.identifier = init.config.identifier;
        setup.app_name = init.config.app_name;
        m_workers = &init.bridge.workers();
        m_bridge = &init.bridge;
        auto exit = m_exit.get_token();
        m_core = std::make_unique<UpdaterCore>(std::move(setup), init.platform);
        // First thing: a start of a release on trial counts, and the third of those that did not pass goes
        // back to the previous release and ends here.
        m_trial = std::make_unique<TrialStarts>(*m_core, init.platform, end_start());
        if (m_trial->begin(init.args, init.bridge) == TrialStarts::Start::WentBack) {
            m_trial.reset();
            m_core.reset();
            return {};
        }
        m_user = std::make_unique<PlatformUser>(init.platform, init.config.app_name, exit);
        m_at_quit = std::make_unique<InstallAtQuit>(*m_core, exit);
        m_page = std::make_unique<PageCommands>(*m_core, *m_user, *m_at_quit, exit);
        m_menu =
            std::make_unique<MenuCheck>(*m_core, *m_user, *m_at_quit, m_options.restart, init.platform, exit);
        m_go_back =
            std::make_unique<GoBack>(*m_core, *m_user, *m_at_quit, m_options.restart, init.platform, exit);
        // A check that finds the running release withdrawn (a signed manifest's word) asks about going back.
        m_core->on_withdrawn([this](const GoBackOffer& back) { m_go_back->withdrawn(back, spawn()); });
        m_leftovers = std::make_unique<LeftoverNotice>(*m_core, *m_user, exit);
        m_page->add_to(m_commands);
        if (auto hours = std::chrono::hours(m_core->settings().check_interval_hours); hours.count() > 0) {
            auto period = std::chrono::milliseconds(hours) +
                          m_options.periodic_offset.value_or(random_periodic_offset(hours));
            // The question of a copy left open for a day comes above its window, as the menu's does.
            std::string window;
            for (const auto& config : init.config.windows) {
                if (config.create) {
                    window = config.label;
                    break;
                }
            }
            m_periodic = std::make_unique<PeriodicCheck>(
                period, m_options.periodic_clock.value_or(machine_clock()),
                [this, window](std::function<void()> done) { m_menu->check_unasked(window, spawn(), done); });
        }
        return {};
    }

    // Nothing of the updater's own work holds the window: the clean-up's walk of the bundle, the word about
    // what it left and the background check begin once the page is up.
    void on_page_loaded() override {
        if (!m_core)
            return;
        m_leftovers->begin(spawn());
        m_trial->page_loaded(*m_user, spawn(), m_exit.get_token());
        if (m_core->settings().install_on_quit)
            m_at_quit->begin(spawn());
        // The start's check is the page's; the periodic one counts its interval from here.
        if (m_periodic)
            m_periodic->begin();
    }

    // Nobody is left to see a transfer's result or to approve an installation: every check and download ends
    // now (within libcurl's next progress call, at most a second), and none starts or installs later. Only an
    // update downloaded and verified in the background before the end installs now, without administrator
    // rights and without a restart: the next start runs it.
    void on_exit() override {
        m_exit.request_stop();
        if (m_periodic)
            m_periodic->stop();
        if (m_at_quit)
            m_at_quit->finish();
    }

    bool offers(MenuCommand command) const override {
        return command == MenuCommand::CheckForUpdates || command == MenuCommand::GoBack;
    }

    std::optional<std::string> menu_label(MenuCommand command) const override {
        if (command != MenuCommand::GoBack || !m_go_back)
            return std::nullopt;
        auto version = m_go_back->offered_version();
        return version ? std::optional(go_back_label(*version)) : std::nullopt;
    }

    void on_menu_command(MenuCommand command, std::optional<std::string> window) override {
        if (command == MenuCommand::CheckForUpdates && m_menu)
            m_menu->choose(window.value_or(""), spawn());
        if (command == MenuCommand::GoBack && m_go_back)
            m_go_back->choose(window.value_or(""), spawn());
    }

    std::vector<std::string> restart_argv(std::vector<std::string> argv) const override {
        if (!m_core)
            return argv;
        auto target = m_core->install_target();
        if (!target)
            return argv;
        try {
            return updater::restart_argv(argv, *target, m_core->data_folder(), m_core->current_version(),
                                         m_options.trial_deadline_seconds);
        } catch (const std::exception& error) {
            // The restart goes on unwatched: its later starts are counted.
            notice("update trial", std::string("the restart is not watched: ") + error.what());
            return argv;
        }
    }

  private:
    // The start that went back ends at once, before any window: the previous version is starting.
    std::function<void()> end_start() const {
        if (m_options.end_start)
            return m_options.end_start;
        return [] {
            std::fflush(nullptr);
            ::_exit(0);
        };
    }

    std::function<void(std::function<void()>)> spawn() {
        return [this](std::function<void()> job) { m_workers->spawn(std::move(job)); };
    }

    UpdaterOptions m_options;
    CommandTable m_commands;
    std::stop_source m_exit;
    WorkerPool* m_workers = nullptr;
    Bridge* m_bridge = nullptr;
    std::unique_ptr<UpdaterCore> m_core;
    std::unique_ptr<PlatformUser> m_user;
    std::unique_ptr<InstallAtQuit> m_at_quit;
    std::unique_ptr<PageCommands> m_page;
    std::unique_ptr<MenuCheck> m_menu;
    std::unique_ptr<GoBack> m_go_back;
    std::unique_ptr<LeftoverNotice> m_leftovers;
    std::unique_ptr<TrialStarts> m_trial;
    // Last: its thread ends before the drivers it starts checks on go.
    std::unique_ptr<PeriodicCheck> m_periodic;
};

} // namespace

std::shared_ptr<UpdaterService> make_updater_plugin(UpdaterOptions options) {
    return std::make_shared<UpdaterPlugin>(std::move(options));
}

} // namespace quorbel
