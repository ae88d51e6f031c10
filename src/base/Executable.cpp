/*
 * Asks the system for the running binary's path: dyld and then realpath on Apple platforms, the
 * link /proc/self/exe elsewhere.
 */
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
        return system_failure("_NSGetExecutablePath", ENAMETOOLONG);
    char resolved[PATH_MAX];
    // The loader's path may be relative or pass through symbolic links; realpath settles both.
    if (!realpath(raw, resolved))
        return system_failure("realpath", errno);
    return std::string(resolved);
#else
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0)
        return system_failure("readlink", errno);
    // readlink cuts a long path silently, so a completely filled buffer counts as too long.
    if (static_cast<std::size_t>(length) == sizeof path)
        return system_failure("readlink", ENAMETOOLONG);
    return std::string(path, static_cast<std::size_t>(length));
#endif
}

} // namespace quorbel
