#include "base/Executable.h"

#include "base/OsError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace quorbel {

Result<std::string> current_executable() {
#ifdef __APPLE__
    char raw[PATH_MAX];
    uint32_t size = sizeof raw;
    if (_NSGetExecutablePath(raw, &size) != 0)
        return failure(os_error(ENAMETOOLONG));
    char resolved[PATH_MAX];
    if (!realpath(raw, resolved))
        return failure(os_error(errno));
    return std::string(resolved);
#else
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0)
        return failure(os_error(errno));
    if (static_cast<std::size_t>(length) == sizeof path)
        return failure(os_error(ENAMETOOLONG));
    return std::string(path, static_cast<std::size_t>(length));
#endif
}

} // namespace quorbel
