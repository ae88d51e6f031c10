// Marks of the start's phases (the context built, the page served, the first call, the start's update check),
// timed for the start-up benchmark. Compiled in only with the test builds' hooks (QUORBEL_START_MARKS); a
// product build's marks are empty.
#pragma once

#include <cstdint>

namespace quorbel::start_marks {

// Called once per phase, on the thread that reached it, with the realtime clock's nanoseconds at the mark.
using Listener = void (*)(const char* phase, int64_t realtime_ns);

#ifdef QUORBEL_START_MARKS
// Records the first time `phase` (a string literal) is reached; later marks of the same phase are dropped.
void mark(const char* phase);
// Every phase marked so far is passed to `listener` now, on this thread, and every later one when it is
// marked.
void listen(Listener listener);
#else
inline void mark(const char*) {}
inline void listen(Listener) {}
#endif

} // namespace quorbel::start_marks
