#include "updater/Os.h"

#include <cstring>

namespace quorbel::updater {

std::string os_error(int error_number)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be in `buffer`.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace quorbel::updater
