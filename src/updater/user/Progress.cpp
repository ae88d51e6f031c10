// The progress window of an update the user said yes to.
#include "updater/user/Progress.h"

#include "updater/core/Wording.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace quorbel::updater {

// What the worker and the main-thread jobs share. The window id is touched on the main thread only.
struct UpdateProgress::Shared {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    uint64_t received = 0;
    std::optional<uint64_t> total;
    bool installing = false;
    bool queued = false; // a job that shows the latest state is on its way
    std::optional<uint64_t> window;
    bool closed = false;

    ProgressState state() {
        std::lock_guard lock(mutex);
        queued = false;
        if (installing)
            return {1.0, std::string(installing_text), false};
        std::optional<double> fraction;
        if (total)
            fraction = *total == 0
                           ? 1.0
                           : std::min(1.0, static_cast<double>(received) / static_cast<double>(*total));
        return {fraction, progress_text(received, total), true};
    }
};

UpdateProgress::UpdateProgress(Platform& platform, std::string app_name, std::string version,
                               std::string parent, DownloadEvents& forward)
    : m_platform(platform), m_shared(std::make_shared<Shared>()), m_forward(forward) {
    auto window = progress_window(app_name, version, std::move(parent));
    m_platform.dispatch([&platform, shared = m_shared, window = std::move(window)]() mutable {
        if (shared->closed)
            return;
        shared->window = platform.open_progress(std::move(window), [shared] { shared->cancel.store(true); });
        // Until the first byte arrives nothing is known of the length: the bar moves.
        platform.update_progress(*shared->window, {std::nullopt, std::string(connecting_text), true});
    });
}

UpdateProgress::~UpdateProgress() {
    m_platform.dispatch([&platform = m_platform, shared = m_shared] {
        shared->closed = true;
        if (shared->window)
            platform.close_progress(*shared->window);
    });
}

const std::atomic<bool>& UpdateProgress::cancel_flag() const {
    return m_shared->cancel;
}

void UpdateProgress::cancel() {
    m_shared->cancel.store(true);
}

void UpdateProgress::show_later() {
    {
        std::lock_guard lock(m_shared->mutex);
        // Pieces arrive far more often than a window can show them: one job at a time carries the latest
        // state.
        if (m_shared->queued)
            return;
        m_shared->queued = true;
    }
    m_platform.dispatch([&platform = m_platform, shared = m_shared] {
        auto state = shared->state();
        if (shared->window && !shared->closed)
            platform.update_progress(*shared->window, std::move(state));
    });
}

void UpdateProgress::started(std::optional<uint64_t> content_length) {
    {
        std::lock_guard lock(m_shared->mutex);
        // A second download (the whole release after a delta failed) counts from the start again.
        m_shared->total = content_length;
        m_shared->received = 0;
        m_shared->installing = false;
    }
    m_forward.started(content_length);
    show_later();
}

void UpdateProgress::progress(std::size_t chunk_length) {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->received += chunk_length;
    }
    m_forward.progress(chunk_length);
    show_later();
}

void UpdateProgress::finished() {
    m_forward.finished();
    show_later();
}

void UpdateProgress::installing() {
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->installing = true;
    }
    show_later();
}

} // namespace quorbel::updater
