// The start scripts that carry the page-side half of the bridge.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

// The text of a script embedded at build time (quorbel_embed in CMake).
inline std::string_view embedded_script(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

enum class FreezePrototype { No, Yes };

// In order: message-handler shim, marker, call key, identity, core bridge script (and the prototype freeze
// when asked for).
std::vector<std::string> bridge_start_scripts(std::string_view call_key, std::string_view window_label,
                                              std::string_view webview_label, FreezePrototype);

} // namespace quorbel
