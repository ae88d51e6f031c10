// The timer of the check while the application runs.
#include "updater/drivers/PeriodicCheck.h"

#include "base/Notice.h"

#include <algorithm>
#include <random>
#include <time.h>

namespace quorbel::updater {

using std::chrono::milliseconds;

namespace {

milliseconds since_boot() {
    timespec now{};
#ifdef CLOCK_BOOTTIME
    clock_gettime(CLOCK_BOOTTIME, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                    std::chrono::nanoseconds(now.tv_nsec));
}

// A condition variable's timed wait runs on a clock that stops while the computer sleeps: the wait is cut
// into pieces of at most this, and the time after each is read again, so that a wake-up from a night's sleep
// finds its check due within this much.
constexpr milliseconds longest_piece = std::chrono::minutes(10);

bool wait_on_boot_clock(milliseconds until, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    for (;;) {
        auto left = until - since_boot();
        if (left <= milliseconds(0))
            return true;
        woken.wait_for(lock, stop, std::min(left, longest_piece), [] { return false; });
        if (stop.stop_requested())
            return false;
    }
}

} // namespace

PeriodicClock machine_clock() {
    return {since_boot, wait_on_boot_clock};
}

milliseconds periodic_offset(std::chrono::hours interval, double unit) {
    milliseconds reach = std::min<milliseconds>(std::chrono::hours(2), milliseconds(interval) / 12);
    unit = std::clamp(unit, 0.0, 1.0);
    return milliseconds(static_cast<milliseconds::rep>((2 * unit - 1) * static_cast<double>(reach.count())));
}

milliseconds random_periodic_offset(std::chrono::hours interval) {
    std::random_device source;
    return periodic_offset(interval, std::uniform_real_distribution<double>(0.0, 1.0)(source));
}

PeriodicCheck::PeriodicCheck(milliseconds period, PeriodicClock clock,
                             std::function<void(std::function<void()>)> check)
    : m_period(std::max(period, milliseconds(1))), m_clock(std::move(clock)), m_check(std::move(check)) {}

PeriodicCheck::~PeriodicCheck() {
    stop();
}

void PeriodicCheck::begin() {
    if (m_thread.joinable())
        return;
    m_thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void PeriodicCheck::stop() {
    if (!m_thread.joinable())
        return;
    m_thread.request_stop();
    m_thread.join();
}

void PeriodicCheck::run(std::stop_token stop) {
    // The thread's body is a C++ boundary of its own: nothing it meets may end the process.
    try {
        auto due = m_clock.now() + m_period;
        while (m_clock.wait_until(due, stop) && !stop.stop_requested()) {
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->checking = true;
            }
            m_check([shared = m_shared] {
                {
                    std::lock_guard lock(shared->mutex);
                    shared->checking = false;
                }
                shared->changed.notify_all();
            });
            {
                std::unique_lock lock(m_shared->mutex);
                if (!m_shared->changed.wait(lock, stop, [this] { return !m_shared->checking; }))
                    return;
            }
            // A check that outlasted the next time (a question left open for two days) skips the times it
            // covered rather than asking again at once.
            due += m_period;
            if (auto now = m_clock.now(); due <= now)
                due += ((now - due) / m_period + 1) * m_period;
        }
    } catch (const std::exception& error) {
        notice("updater periodic check stopped", error.what());
    }
}

} // namespace quorbel::updater
