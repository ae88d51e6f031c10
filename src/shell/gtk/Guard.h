// Callbacks that GLib, GTK or WebKit call run their bodies through guarded(): a C++ exception must not unwind
// through C frames, so one that escapes a body ends there with a notice on standard error.
#pragma once

#include "base/Notice.h"

#include <exception>
#include <string>
#include <utility>

namespace quorbel::gtk {

// The notice for the exception being handled; called only inside a catch block.
inline void report_escaped(const char* where) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            notice(std::string(where) + " failed", e.what());
        } catch (...) {
            notice(std::string(where) + " failed", "an exception of an unknown type");
        }
    } catch (...) {
        // Out of memory for the line itself: the notice is lost, nothing else.
    }
}

template <typename Body> void guarded(const char* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        report_escaped(where);
    }
}

// For callbacks that must return a value: `fallback` when the body throws.
template <typename T, typename Body> T guarded(const char* where, T fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        report_escaped(where);
    }
    return fallback;
}

} // namespace quorbel::gtk
