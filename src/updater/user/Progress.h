// What the user sees of an update after saying yes: a progress window with the version, the bytes received of
// the total, then "Installing…", and a Cancel button that stops the download.
#pragma once

#include "platform/Platform.h"
#include "updater/core/User.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::updater {

// Passes every download event on to `forward` (the page's channel) and shows it in a progress window above
// the window `parent`. Built and used on the download's worker; the window itself lives on the main thread
// and closes when this object goes.
class UpdateProgress final : public ProgressView {
  public:
    UpdateProgress(Platform&, std::string app_name, std::string version, std::string parent,
                   DownloadEvents& forward);
    ~UpdateProgress() override;
    UpdateProgress(const UpdateProgress&) = delete;
    UpdateProgress& operator=(const UpdateProgress&) = delete;

    const std::atomic<bool>& cancel_flag() const override;
    void cancel() override;

    void started(std::optional<uint64_t> content_length) override;
    void progress(std::size_t chunk_length) override;
    void finished() override;
    // The bar is full, the text says "Installing…".
    void installing() override;

  private:
    struct Shared;
    void show_later();

    Platform& m_platform;
    std::shared_ptr<Shared> m_shared;
    DownloadEvents& m_forward;
};

} // namespace quorbel::updater
