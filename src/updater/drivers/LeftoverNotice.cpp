// The notice of leftovers at start.
#include "updater/drivers/LeftoverNotice.h"

#include "base/Notice.h"
#include "base/OsError.h"
#include "updater/core/Leftovers.h"

namespace quorbel::updater {

// Runs the start's clean-up on a worker, then asks about the leftovers it could not remove, one
// dialog after another. The core first narrows the list to those worth telling. A removal is tried
// only after the dialog's first answer, and only when administrator rights can be had; a failed
// one is told with the command to run by hand. The exit token is read again before each question.
LeftoverNotice::LeftoverNotice(UpdaterCore& core, UpdateUser& user, std::stop_token exit)
    : m_core(core), m_user(user), m_exit(std::move(exit)) {}

void LeftoverNotice::begin(const std::function<void(std::function<void()>)>& spawn) {
    // The walk and the record are the worker's: nothing of this holds the start.
    spawn([this] {
        const auto& leftovers = m_core.clean_up_interrupted_installs();
        if (!leftovers.empty() && !m_exit.stop_requested())
            tell(leftovers);
    });
}

void LeftoverNotice::tell(const std::vector<Leftover>& leftovers) {
    bool can_remove = m_core.can_elevate();
    for (const auto& leftover : m_core.leftovers_to_tell(leftovers)) {
        if (m_exit.stop_requested())
            return;
        auto folder = leftover.folder.string();
        auto command = removal_command(leftover.folder);
        auto answer = m_user.ask(
            leftover_message(m_core.app_name(), folder, error_text(leftover.error), command, can_remove));
        // Index 0 counts as consent only when removal was offered. Exit is read again because the
        // dialog may have stood open for long.
        if (!can_remove || answer != std::size_t(0) || m_exit.stop_requested())
            continue;
        auto removed = m_core.remove_leftover_as_administrator(leftover);
        if (removed)
            continue;
        notice("could not remove " + folder + " with administrator rights", removed.error());
        m_user.tell(leftover_removal_failed_message(folder, removed.error().text(), command));
    }
}

} // namespace quorbel::updater
