// What the user is asked when an update is found: the same words at start and from the menu. The question
// says what a metered connection would carry, and an update that cannot be installed is only announced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorbel::updater {

// Downloads up to this size need no word about a metered connection.
inline constexpr uint64_t metered_free_bytes = 256 * 1024;

struct UpdateFacts {
    std::string version;
    bool critical = false;
    std::optional<uint64_t> download_size; // what the update would fetch; none when unknown
    bool metered = false;
    std::optional<std::string> cannot_install; // why this copy cannot install it, and what the user can do
};

struct UpdateQuestion {
    std::string title;
    std::string message;
    bool ask = true; // false: an announcement with one button, nothing to install
};

UpdateQuestion update_question(const UpdateFacts&);

// Whether the download needs the user's word on a metered connection.
bool needs_metered_consent(const UpdateFacts&);

} // namespace quorbel::updater
