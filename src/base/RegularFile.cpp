// Opening a file that may have been replaced by anything: a FIFO, a device, a link.
#include "base/RegularFile.h"

#include <cerrno>
#include <unistd.h>

namespace quorbel {

Result<RegularFile> open_regular_file(const char* path, int at) {
    // O_NONBLOCK only matters for the open of a FIFO or a device, which is refused next; reads of a regular
    // file never block on it.
    RegularFile file{Fd(::openat(at, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), {}};
    if (!file.fd)
        return system_failure("open", errno);
    if (::fstat(file.fd.get(), &file.status) != 0)
        return system_failure("fstat", errno);
    if (!S_ISREG(file.status.st_mode))
        return failure("not a regular file");
    return file;
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    auto file = open_regular_file(path.c_str());
    if (!file || static_cast<std::size_t>(file->status.st_size) > limit)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(file->status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto got = ::read(file->fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        // A file that shrinks or fails while it is read is not taken in part.
        if (got <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace quorbel
