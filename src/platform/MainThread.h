// Waiting on a worker for something that only the main thread may do (a dialog, an elevated command).
#pragma once

#include "platform/Platform.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace quorbel {

// An answer that a worker waits for. Answered once; a later answer is dropped.
template <typename T> class PendingAnswer {
  public:
    void answer(T value) {
        std::call_once(m_once, [&] { m_promise.set_value(std::move(value)); });
    }

  private:
    template <typename U>
    friend U wait_on_main_thread(Platform&, std::shared_ptr<PendingAnswer<U>>,
                                 std::function<void(std::function<void(U)>)>, U);
    std::once_flag m_once;
    std::promise<T> m_promise;
};

// Hands `start` to the main thread and blocks this worker until the completion that `start` receives is
// called. Only the job and the completion own `pending` afterwards: when both are dropped unanswered (an
// event loop that has ended), the wait ends with `if_dropped`.
template <typename T>
T wait_on_main_thread(Platform& platform, std::shared_ptr<PendingAnswer<T>> pending,
                      std::function<void(std::function<void(T)>)> start, T if_dropped) {
    auto future = pending->m_promise.get_future();
    platform.dispatch([pending = std::move(pending), start = std::move(start)]() mutable {
        start([pending](T value) { pending->answer(std::move(value)); });
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return if_dropped;
    }
}

template <typename T>
T wait_on_main_thread(Platform& platform, std::function<void(std::function<void(T)>)> start, T if_dropped) {
    return wait_on_main_thread(platform, std::make_shared<PendingAnswer<T>>(), std::move(start),
                               std::move(if_dropped));
}

} // namespace quorbel
