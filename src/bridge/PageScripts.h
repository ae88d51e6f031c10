// The start scripts that carry the page-side half of the bridge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

// In order: message-handler shim, marker, call key, identity, core bridge script (and the prototype freeze
// when asked for).
std::vector<std::string> bridge_start_scripts(std::string_view call_key, std::string_view window_label,
                                              std::string_view webview_label, bool freeze_prototype);

} // namespace quorbel
