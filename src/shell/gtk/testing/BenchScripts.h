// The page side of the benchmark hooks: the script each QUORBEL_BENCH value adds to the page.
#pragma once

#include <string>
#include <string_view>

namespace quorbel::gtk::testing {

// The name of the message handler through which the scripts report to the native side.
inline constexpr std::string_view bench_handler = "quorbelBench";

// The script for `bench` (a QUORBEL_BENCH value); `call_key` is the page's call key, for calls made by hand.
// Empty for a value that names no benchmark.
std::string bench_script(std::string_view bench, const std::string& call_key);

} // namespace quorbel::gtk::testing
