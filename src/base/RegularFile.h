// Files that a user or another program may have replaced (in the bundle, a working folder, the data folder):
// opened without blocking and without following a link in the last component, and only as regular files.
#pragma once

#include "base/Fd.h"
#include "base/Result.h"

#include <cstddef>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace quorbel {

struct RegularFile {
    Fd fd;
    struct stat status;
};

// `path`, relative to the open folder `at` (or to the working folder with AT_FDCWD), open for reading. A FIFO
// or a device in its place cannot hold the open, and a link as its last component is not followed (links
// before it are). The error is a System one when the path cannot be opened or examined (ELOOP for a link),
// a Failed one, "not a regular file", for a FIFO, a device, a socket or a folder.
Result<RegularFile> open_regular_file(const char* path, int at = AT_FDCWD);

// The bytes of the regular file at `path` (as open_regular_file opens it) when it holds at most `limit`;
// none for anything else.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

} // namespace quorbel
