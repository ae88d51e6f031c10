// The check while the application runs (checkInterval): a thread that waits out the interval, with an offset
// of this run's own, and then starts one check; the check itself is the menu's, unasked (MenuCheck).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorbel::updater {

// Time as the periodic check counts it, and the wait for it: the machine's in the application, a clock the
// tests set in theirs, so that days pass in milliseconds.
struct PeriodicClock {
    // Since a fixed moment, counting the time the computer was asleep: a laptop that sleeps every night still
    // checks once a day.
    std::function<std::chrono::milliseconds()> now;
    // Returns once now() has reached `until` (true), or at once when `stop` is requested (false).
    std::function<bool(std::chrono::milliseconds until, std::stop_token stop)> wait_until;
};

PeriodicClock machine_clock();

// How far this run's checks keep from the interval: `unit` (0 to 1) placed within ± 2 hours, and within a
// twelfth of the interval, so that an interval of an hour still has its checks 55 to 65 minutes apart.
std::chrono::milliseconds periodic_offset(std::chrono::hours interval, double unit);
// The same with `unit` drawn from the system's random source: each copy checks at a time of its own, and a
// million copies started at nine do not ask the server together a day later.
std::chrono::milliseconds random_periodic_offset(std::chrono::hours interval);

class PeriodicCheck {
  public:
    // `check` starts one check and calls its argument when that check is over (from any thread, at once when
    // it was skipped). Checks come `period` apart, the first `period` after begin(); one that is still under
    // way when the next is due skips that one.
    PeriodicCheck(std::chrono::milliseconds period, PeriodicClock,
                  std::function<void(std::function<void()>)> check);
    PeriodicCheck(const PeriodicCheck&) = delete;
    PeriodicCheck& operator=(const PeriodicCheck&) = delete;
    ~PeriodicCheck();

    // Starts the thread; once.
    void begin();
    // Ends the thread at once, whether it waits for a time or for a check; no check starts after it. A check
    // under way ends by itself (the application's end cancels it).
    void stop();

  private:
    // What the thread and a check's end share: a check may end after this object is gone.
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool checking = false;
    };

    void run(std::stop_token);

    std::chrono::milliseconds m_period;
    PeriodicClock m_clock;
    std::function<void(std::function<void()>)> m_check;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::jthread m_thread;
};

} // namespace quorbel::updater
