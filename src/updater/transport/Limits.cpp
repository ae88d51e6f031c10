// The texts that name a limit in a failure.
#include "updater/transport/Limits.h"

#include <utility>

namespace quorbel::updater {

// Turns limits into text for failures without rounding: sizes as whole binary units or plain
// bytes, durations as seconds.
std::string size_text(uint64_t bytes) {
    constexpr std::pair<uint64_t, const char*> units[] = {
        {uint64_t(1) << 30, "GiB"}, {1 << 20, "MiB"}, {1 << 10, "KiB"}};
    for (auto [unit, name] : units) {
        // Only an exact multiple takes a unit, so 1536 stays "1536 bytes", and zero never becomes
        // "0 GiB".
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + " " + name;
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string duration_text(std::chrono::milliseconds duration) {
    auto ms = duration.count();
    auto text = std::to_string(ms / 1000);
    if (ms % 1000) {
        // Adding 1000 keeps leading zeros: 1050 ms gives "1050", then "050", then "05", so "1.05
        // seconds".
        auto fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + (ms == 1000 ? " second" : " seconds");
}

} // namespace quorbel::updater
