// The menu's way back.
#include "updater/drivers/GoBack.h"

#include "base/Notice.h"
#include "platform/MainThread.h"
#include "updater/drivers/BackWithRights.h"
#include "updater/install/Kept.h"

namespace quorbel::updater {

GoBack::GoBack(UpdaterCore& core, UpdateUser& user, InstallAtQuit& at_quit, std::function<void()> restart,
               Platform& platform, std::stop_token exit)
    : m_core(core), m_user(user), m_at_quit(at_quit), m_restart(std::move(restart)), m_platform(platform),
      m_exit(std::move(exit)) {}

std::optional<std::string> GoBack::offered_version() const {
    auto target = m_core.install_target();
    if (!target)
        return std::nullopt;
    auto kept = kept_release(*target);
    if (!kept || !kept->version)
        return std::nullopt;
    auto version = parse_version(*kept->version);
    auto running = parse_version(m_core.current_version());
    if (!version || !running || compare(*version, *running) != std::strong_ordering::less)
        return std::nullopt;
    return kept->version;
}

void GoBack::choose(std::string window, const std::function<void(std::function<void()>)>& spawn) {
    if (m_exit.stop_requested() || m_running.exchange(true))
        return;
    spawn([this, window = std::move(window)] {
        run(window);
        m_running.store(false);
    });
}

void GoBack::run(const std::string& window) {
    auto parent = window.empty() ? std::nullopt : std::optional(window);
    // Asked again now: another copy may have gone back or updated since the menu was built.
    auto version = offered_version();
    auto target = m_core.install_target();
    if (!target)
        return;
    if (!version) {
        // The menu was built before another copy went back or updated, or before a folder was planted at the
        // kept bundle's name: when nothing is taken for the kept bundle, the exchange's own checks say why.
        // Without the one-step exchange it can only refuse, so nothing moves without the question.
        auto why = m_core.app_name() + " cannot go back: no earlier version is kept. Nothing was changed.";
        if (!kept_release(*target)) {
            ExchangeBackOptions reason_only;
            reason_only.atomic_exchange = false;
            if (auto refused = exchange_back(*target, reason_only); !refused)
                why = refused.error().text();
        }
        auto dialog = go_back_failed_message(why);
        dialog.parent_window = parent;
        return m_user.tell(std::move(dialog));
    }
    auto question = go_back_question(m_core.app_name(), *version, m_core.current_version());
    question.parent_window = parent;
    if (m_user.ask(std::move(question)) != std::size_t(0) || m_exit.stop_requested())
        return;
    exchange_to_kept(*target, *version, parent);
}

void GoBack::withdrawn(GoBackOffer back, const std::function<void(std::function<void()>)>& spawn) {
    if (m_exit.stop_requested() || m_running.exchange(true))
        return;
    spawn([this, back = std::move(back)] {
        try {
            take_withdrawal(back);
        } catch (const std::exception& error) {
            notice("updater release withdrawn", std::string("the way back failed: ") + error.what());
        }
        m_running.store(false);
    });
}

void GoBack::take_withdrawal(const GoBackOffer& back) {
    auto target = m_core.install_target();
    // Asked now, as the menu's way back asks: the kept bundle is what the exchange puts back.
    auto version = offered_version();
    auto kept = version ? std::optional(parse_version(*version)) : std::nullopt;
    bool through_kept = target && kept && *kept && compare(**kept, back.to) == 0;
    if (!target || (!through_kept && !back.archive)) {
        notice("updater release withdrawn", m_core.app_name() + " " + back.from +
                                                " was withdrawn by its publisher, back to " + back.to.text() +
                                                ", which is neither kept here nor listed for " +
                                                back.platform_key + ": nothing was changed");
        return;
    }
    auto question = withdrawn_question(m_core.app_name(), back.from, back.to.text(), back.reason);
    if (m_user.ask(std::move(question)) != std::size_t(0) || m_exit.stop_requested())
        return;
    if (through_kept)
        return exchange_to_kept(*target, *version, std::nullopt);
    // The named release from the signed manifest's entries, installed as an update is: its archive's own
    // signature and release file must name that version and platform, so only the manifest's word makes the
    // lower version acceptable, and nothing else can be put in its place.
    Offer offer;
    offer.current_version = back.from;
    offer.version = back.to;
    offer.notes = back.reason;
    offer.archive = *back.archive;
    offer.target = back.target;
    offer.platform_key = back.platform_key;
    offer.unpacked_size = back.unpacked_size;
    offer.raw = nlohmann::json::object();
    FoundUpdate found{Update{std::move(offer), back.route}, *target};
    NoDownloadEvents events;
    auto installed =
        m_core.download_and_install(found, DownloadOptions{}, m_user, "", events, m_exit, std::nullopt);
    if (!installed) {
        if (installed.error().is(ErrorKind::Cancelled))
            return;
        notice("updater go back by download failed", installed.error());
        return m_user.tell(update_failed_message(installed.error().text()));
    }
    m_at_quit.overtaken();
    if (m_restart)
        m_platform.dispatch(m_restart);
}

void GoBack::exchange_to_kept(const BundleTarget& target, const std::string& version,
                              const std::optional<std::string>& parent) {
    auto back = exchange_back(target);
    if (!back && needs_rights(back.error())) {
        // The helper of this bundle does the exchange as root, asked for on the main thread while this worker
        // waits; the person answers the elevation program's own prompt.
        auto elevate = [this](const std::vector<std::string>& argv) {
            return wait_on_main_thread<Result<>>(
                m_platform,
                [this, argv](std::function<void(Result<>)> done) { done(m_platform.run_elevated(argv)); },
                failure("the main thread did not take the task"));
        };
        auto rights = go_back_with_rights(target, m_core.can_elevate(), elevate);
        if (!rights.went_back) {
            auto dialog =
                go_back_needs_rights_message(m_core.app_name(), version, rights.not_given, rights.command);
            notice("updater go back needs administrator rights", dialog.message);
            dialog.parent_window = parent;
            return m_user.tell(std::move(dialog));
        }
        // Root's now, as the bundle was: only the next update, which runs with the rights, removes it.
        if (auto kept = kept_release(target))
            notice("updater went back with administrator rights",
                   "the release gone back from stays at " + kept->folder.string() + " until the next update");
    } else if (!back) {
        notice("updater go back failed", back.error());
        auto dialog = go_back_failed_message(back.error().text());
        dialog.parent_window = parent;
        return m_user.tell(std::move(dialog));
    } else if (auto removed = remove_kept_bundle(target); !removed) {
        // The person left the newer release for good; what stays kept would only be offered as the way back.
        notice("updater could not remove the release it went back from", removed.error());
    }
    // An update downloaded for the installation at quit would put the release just left back in place.
    m_at_quit.overtaken();
    if (m_restart)
        m_platform.dispatch(m_restart);
}

} // namespace quorbel::updater
