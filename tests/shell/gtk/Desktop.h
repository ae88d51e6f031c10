// A private desktop for the tests of this folder: an Xvfb display and a session bus of their own, GTK on it,
// and small helpers to drive the main loop and the dialogs from outside, as a user would.
#pragma once

#include <chrono>
#include <functional>
#include <gtk/gtk.h>
#include <string>

namespace quorbel::testing {

// Runs the GLib main loop until `done()` holds or the time is up; false on time-out.
bool run_main_loop_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs a shell command (fixed text written by the test) and returns its standard output, trailing newline
// removed.
std::string command_output(const std::string& command);

// Runs `job` on the main thread and waits for it; for helper threads while the main loop runs.
void on_main_thread(std::function<void()> job);

// Saves the whole screen as a PNG under the build's artifacts folder and returns the path.
std::string save_screenshot(const std::string& name);

// The shown toplevel window with this exact title, or null.
GtkWindow* find_window(const std::string& title);

// A fresh folder under the system's temporary folder, removed by the caller.
std::string make_temp_dir(const std::string& prefix);

} // namespace quorbel::testing
