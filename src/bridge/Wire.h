// Names that the page-side script and the native side agree on: schemes, headers, handler names.
#pragma once

#include <string_view>

namespace quorbel {

namespace wire {
inline constexpr std::string_view page_scheme = "quorbel";
inline constexpr std::string_view page_origin = "quorbel://localhost";
inline constexpr std::string_view call_scheme = "quorbel-ipc";
inline constexpr std::string_view callback_header = "QuorBel-Callback";
inline constexpr std::string_view error_header = "QuorBel-Error";
inline constexpr std::string_view key_header = "QuorBel-Invoke-Key";
inline constexpr std::string_view outcome_header = "QuorBel-Outcome";
inline constexpr std::string_view channel_id_header = "QuorBel-Channel-Id";
inline constexpr std::string_view channel_fetch_command = "plugin:__quorbel-channel__|fetch";
inline constexpr std::string_view message_handler = "quorbelIpc";
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";
} // namespace wire

} // namespace quorbel
