// The menu's check.
#include "updater/drivers/MenuCheck.h"

#include "base/Notice.h"

namespace quorbel::updater {

namespace {

// Carries an update from the check through question, download and installation to the restart, for
// the menu and for the periodic timer. Both entries claim m_running, so one check shuts out the
// other, and both hand a found update to offer(). The menu's run tells its failures and an
// up-to-date result, while the unasked run stays silent until it has something to offer.
std::optional<std::string> window_or_none(const std::string& window) {
    return window.empty() ? std::nullopt : std::optional(window);
}

MessageDialog above(MessageDialog dialog, const std::string& window) {
    dialog.parent_window = window_or_none(window);
    return dialog;
}

} // namespace

MenuCheck::MenuCheck(UpdaterCore& core, UpdateUser& user, InstallAtQuit& at_quit,
                     std::function<void()> restart, Platform& platform, std::stop_token exit)
    : m_core(core), m_user(user), m_at_quit(at_quit), m_restart(std::move(restart)), m_platform(platform),
      m_exit(std::move(exit)) {}

void MenuCheck::choose(std::string window, const std::function<void(std::function<void()>)>& spawn) {
    // The exchange tests and claims the flag in one step, so two callers cannot both pass. Exit is
    // tested first: a call refused for it leaves the flag untouched.
    if (m_exit.stop_requested() || m_running.exchange(true))
        return;
    spawn([this, window = std::move(window)] {
        run(window);
        m_running.store(false);
    });
}

void MenuCheck::check_unasked(std::string window, const std::function<void(std::function<void()>)>& spawn,
                              std::function<void()> done) {
    // A skipped check must still call `done`, because the periodic thread waits for it before it
    // works out its next time.
    if (m_exit.stop_requested() || m_running.exchange(true))
        return done();
    spawn([this, window = std::move(window), done = std::move(done)] {
        // Exceptions stop here so that the flag is released and `done` runs; otherwise later
        // checks would be refused and the timer would keep waiting.
        try {
            run_unasked(window);
        } catch (const std::exception& error) {
            notice("updater periodic check failed", error.what());
        }
        // Released before `done`, so that whatever `done` sets going finds the flag free.
        m_running.store(false);
        done();
    });
}

void MenuCheck::run(const std::string& window) {
    StopOnExit stop(m_exit);
    CheckOptions options;
    options.user_asked = true;
    options.cancel = &stop.flag;
    auto found = m_core.find_update(options);
    // Two levels: a false `found` is a failed check, a null `*found` is a check that succeeded
    // without an update.
    if (!found) {
        if (found.error().is(ErrorKind::Cancelled))
            return;
        // The server's word (or the back-off) is no fault: said as it is.
        if (found.error().is(ErrorKind::Later))
            return m_user.tell(above(check_later_message(found.error().text()), window));
        if (found.error().is(ErrorKind::Stale))
            return m_user.tell(above(check_stale_message(found.error().text()), window));
        notice("updater check failed", found.error());
        return m_user.tell(above(check_failed_message(m_core.app_name(), found.error().text()), window));
    }
    // A withdrawn release is no up-to-date one: the question about going back comes instead.
    if (!*found && m_core.running_release_withdrawn())
        return;
    if (!*found)
        return m_user.tell(above(up_to_date_message(m_core.app_name(), m_core.current_version()), window));
    offer(**found, window, stop, Asked::ByThePerson);
}

void MenuCheck::run_unasked(const std::string& window) {
    // Nothing that is under way is interrupted or asked about twice: this time is skipped, not kept for
    // later.
    auto busy = m_core.busy_if_idle();
    // `busy` is held until this function returns, so the question and the download in offer()
    // count as under way too.
    if (!busy || m_platform.message_open() || m_at_quit.overtaken_in_this_run() || m_exit.stop_requested())
        return;
    StopOnExit stop(m_exit);
    CheckOptions options;
    options.cancel = &stop.flag;
    auto found = m_core.find_update(options);
    if (!found) {
        // Nobody asked: nobody is told; the next time asks again.
        if (!found.error().is(ErrorKind::Cancelled))
            notice("updater periodic check failed", found.error());
        return;
    }
    if (!*found)
        return;
    auto update = std::move(*found);
    // Tested before the quit branch, so that a failed release is not downloaded silently either. A
    // critical one passes, and prepare_later leaves it to the question.
    if (auto failed = m_core.failed_trial(*update); failed && !update->offer().critical) {
        notice("update " + update->version() + " not offered",
               "it could not start on this computer before (" + failed->reason +
                   "); Check for Updates… offers it again");
        return;
    }
    if (m_core.settings().install_on_quit &&
        m_at_quit.prepare_later(update, stop.flag) == InstallAtQuit::Taken::Yes)
        return;
    offer(*update, window, stop, Asked::ByNobody);
}

// An unasked caller still holds its own busy mark, hence the comparison with 1 below: a count of 1
// is this check alone, 2 means something else has begun and the question is dropped.
void MenuCheck::offer(const FoundUpdate& update, const std::string& window, StopOnExit& stop, Asked asked) {
    auto facts = m_core.probe_disk_and_server(update, &stop.flag);
    auto question = update_question(facts);
    auto dialog = question_dialog(question, window_or_none(window));
    // A question nobody asked for gives way to whatever came up while it was being made.
    if (asked == Asked::ByNobody &&
        (m_core.busy_count() > 1 || m_platform.message_open() || m_exit.stop_requested()))
        return;
    // Without a question to answer, the dialog only informs and nothing is downloaded.
    if (!question.ask)
        return m_user.tell(std::move(dialog));
    if (m_user.ask(std::move(dialog)) != std::size_t(0))
        return;
    NoDownloadEvents events;
    // Takes the exit token itself rather than `stop`, and the size that the question was made
    // from.
    auto installed = m_core.download_and_install(update, DownloadOptions{}, m_user, window, events, m_exit,
                                                 facts.download_size);
    if (!installed) {
        if (installed.error().is(ErrorKind::Cancelled))
            return;
        notice("updater download_and_install failed", installed.error());
        return m_user.tell(above(update_failed_message(installed.error().text()), window));
    }
    // Comes before the restart, so that an update prepared for the quit does not install over this
    // one.
    m_at_quit.overtaken();
    // This runs on a worker, and the restart belongs to the main thread.
    if (m_restart)
        m_platform.dispatch(m_restart);
}

} // namespace quorbel::updater
