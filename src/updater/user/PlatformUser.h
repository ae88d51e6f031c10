// The person in front of the updater, reached through the platform's dialogs and progress window.
#pragma once

#include "platform/Platform.h"
#include "updater/core/User.h"

#include <stop_token>
#include <string>

namespace quorbel::updater {

// Used on workers; every dialog runs on the main thread, and a wait ends when the application does.
class PlatformUser final : public UpdateUser {
  public:
    PlatformUser(Platform&, std::string app_name, std::stop_token exit);

    std::optional<std::size_t> ask(MessageDialog) override;
    void tell(MessageDialog) override;
    std::unique_ptr<ProgressView> progress(const std::string& version, const std::string& parent,
                                           DownloadEvents& forward) override;

  private:
    Platform& m_platform;
    std::string m_app_name;
    std::stop_token m_exit;
};

} // namespace quorbel::updater
