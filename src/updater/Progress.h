// What the user sees of an update after saying yes: a progress window with the version, the bytes received of
// the total, then "Installing…", and a Cancel button that stops the download.
#pragma once

#include "platform/Platform.h"
#include "updater/verify/Download.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::updater {

inline constexpr std::string_view installing_text = "Installing…";

// "12 bytes", "512.0 kB of 4.5 MB"; decimal units, as GNOME shows sizes.
std::string decimal_size_text(uint64_t bytes);
std::string progress_text(uint64_t received, std::optional<uint64_t> total);

// Passes every download event on to `forward` (the page's channel) and shows it in a progress window above
// the window `parent`. Built and used on the download's worker; the window itself lives on the main thread
// and closes when this object goes.
class UpdateProgress final : public DownloadEvents {
  public:
    UpdateProgress(Platform&, std::string app_name, std::string version, std::string parent,
                   DownloadEvents& forward);
    ~UpdateProgress() override;
    UpdateProgress(const UpdateProgress&) = delete;
    UpdateProgress& operator=(const UpdateProgress&) = delete;

    // Set once the user has pressed Cancel or `cancel` was called; hand it to the download.
    const std::atomic<bool>& cancel_flag() const;
    // Any thread.
    void cancel();

    void started(std::optional<uint64_t> content_length) override;
    void progress(std::size_t chunk_length) override;
    void finished() override;
    // The download is over: the bar is full, the text says "Installing…" and Cancel no longer applies.
    void installing();

  private:
    struct Shared;
    void show_later();

    Platform& m_platform;
    std::shared_ptr<Shared> m_shared;
    DownloadEvents& m_forward;
};

} // namespace quorbel::updater
