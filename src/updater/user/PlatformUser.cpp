// Questions, messages and progress over the platform.
#include "updater/user/PlatformUser.h"

#include "platform/MainThread.h"
#include "updater/user/Progress.h"

namespace quorbel::updater {

// Carries a worker's dialogs to the platform and brings the answer back: `ask` waits for it, and
// `tell` waits the same way but drops it. `progress` instead hands out an object that the caller
// owns and feeds with download events.
PlatformUser::PlatformUser(Platform& platform, std::string app_name, std::stop_token exit)
    : m_platform(platform), m_app_name(std::move(app_name)), m_exit(std::move(exit)) {}

std::optional<std::size_t> PlatformUser::ask(MessageDialog dialog) {
    using Answer = std::optional<std::size_t>;
    auto pending = std::make_shared<PendingAnswer<Answer>>();
    // When exit was requested already, this callback runs right here, before the wait begins. It
    // shares ownership of `pending`, and leaving the function unregisters it.
    std::stop_callback on_exit(m_exit, [pending] { pending->answer(std::nullopt); });
    return wait_on_main_thread<Answer>(
        m_platform, pending,
        [this, dialog = std::move(dialog)](std::function<void(Answer)> done) mutable {
            m_platform.show_message(std::move(dialog), std::move(done));
        },
        std::nullopt);
}

void PlatformUser::tell(MessageDialog dialog) {
    (void)ask(std::move(dialog));
}

std::unique_ptr<ProgressView> PlatformUser::progress(const std::string& version, const std::string& parent,
                                                     DownloadEvents& forward) {
    return std::make_unique<UpdateProgress>(m_platform, m_app_name, version, parent, forward);
}

} // namespace quorbel::updater
