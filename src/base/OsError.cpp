#include "base/OsError.h"

#include <cstring>

namespace quorbel {

std::string error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be in `buffer`.
    return strerror_r(error_number, buffer, sizeof buffer);
}

std::string os_error(int error_number) {
    return error_text(error_number) + " (os error " + std::to_string(error_number) + ")";
}

} // namespace quorbel
