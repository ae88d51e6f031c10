// The memory of this process and of every process it started (WebKit's web and network processes, helpers of
// ours), read from /proc, for the start-up benchmark.
#pragma once

#include <string>

namespace quorbel::gtk::testing {

// One line: "at=WHEN ui_hwm_kb=.. ui_rss_kb=.. ui_pss_kb=.. ui_pixels_pss_kb=.. ours_pss_kb=.. tree_pss_kb=..
// [name=pss_kb ...]"; `ours` counts this process and its descendants that are not WebKit's own processes,
// `tree` all of them; `ui_pixels` is the part of the UI process's PSS that is the window's pixel buffers (X
// shared images, WebKit's painted pages).
std::string process_memory_line(const std::string& when);

} // namespace quorbel::gtk::testing
