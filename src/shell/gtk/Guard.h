// Callbacks that GLib, GTK or WebKit call run their bodies through guarded(): a C++ exception must not unwind
// through C frames, so one that escapes a body ends there with a line on standard error.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace quorbel::gtk {

template <typename Body> void guarded(const char* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QuorBel: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "QuorBel: %s failed\n", where);
    }
}

// For callbacks that must return a value: `fallback` when the body throws.
template <typename T, typename Body> T guarded(const char* where, T fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "QuorBel: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "QuorBel: %s failed\n", where);
    }
    return fallback;
}

} // namespace quorbel::gtk
