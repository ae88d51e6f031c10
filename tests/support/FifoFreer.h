// A bounded wait for code that must not block on a FIFO: if it has not finished in time, the FIFO's other
// ends are opened so that a blocked open returns (a reader then reads end-of-file), and the test can fail
// instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quorbel::testing {

class FifoFreer {
  public:
    explicit FifoFreer(std::filesystem::path fifo, std::chrono::seconds bound = std::chrono::seconds(30))
        : m_fifo(std::move(fifo)), m_thread([this, bound] { watch(bound); }) {}
    FifoFreer(const FifoFreer&) = delete;
    FifoFreer& operator=(const FifoFreer&) = delete;
    ~FifoFreer() { finish(); }

    // Ends the watch once the code under test has returned: whether it outlasted the bound (and was freed).
    bool finish() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_freed;
    }

  private:
    void watch(std::chrono::seconds bound) {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, bound, [this] { return m_done; }))
            return;
        m_freed = true;
        // The reading end stays open until the end, so that a freed writer's writes find a reader; the
        // writing end is closed at once, so that a freed reader reads end-of-file. Again and again: the code
        // may open the FIFO more than once.
        int reader = -1;
        while (!m_done) {
            if (reader < 0)
                reader = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (int writer = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0)
                ::close(writer);
            m_wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; });
        }
        if (reader >= 0)
            ::close(reader);
    }

    std::filesystem::path m_fifo;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    bool m_freed = false;
    std::thread m_thread;
};

} // namespace quorbel::testing
