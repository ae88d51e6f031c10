// The start's phase marks: a small fixed table, written once per phase from whichever thread gets there.
#include "base/StartMarks.h"

#ifdef QUORBEL_START_MARKS

#include <array>
#include <cstring>
#include <mutex>
#include <time.h>

namespace quorbel::start_marks {

namespace {

struct Mark {
    // The pointer is stored without a copy, so the string must outlive the table.
    const char* phase;
    int64_t realtime_ns;
};

struct Table {
    std::mutex mutex;
    std::array<Mark, 32> marks{};
    std::size_t count = 0;
    Listener listener = nullptr;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
Table& table() {
    static Table once;
    return once;
}

int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

void mark(const char* phase) {
    // Read before the lock, so waiting for it does not delay the timestamp.
    auto at = realtime_ns();
    Listener listener = nullptr;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        for (std::size_t i = 0; i < t.count; ++i) {
            if (std::strcmp(t.marks[i].phase, phase) == 0)
                return;
        }
        // A full table drops further phases, and the listener is not told of them.
        if (t.count == t.marks.size())
            return;
        t.marks[t.count++] = {phase, at};
        listener = t.listener;
    }
    // Called after the lock is released, so a listener may itself call mark.
    if (listener)
        listener(phase, at);
}

void listen(Listener listener) {
    auto& t = table();
    std::array<Mark, 32> so_far;
    std::size_t count = 0;
    {
        // Setting the listener and copying the marks under one lock delivers each recorded phase
        // once, either replayed here or passed on by mark.
        std::lock_guard lock(t.mutex);
        t.listener = listener;
        so_far = t.marks;
        count = t.count;
    }
    for (std::size_t i = 0; i < count; ++i)
        listener(so_far[i].phase, so_far[i].realtime_ns);
}

} // namespace quorbel::start_marks

#endif
