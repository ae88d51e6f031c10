// Writing a data file beside itself and renaming it over.
#include "updater/core/DataFile.h"

#include "base/Fd.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quorbel::updater {

bool keep_data_file(const std::filesystem::path& folder, std::string_view name, std::string_view text) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // The process id keeps two running copies apart, but threads of one process share this name,
    // so callers must take turns.
    auto temporary = folder / (std::string(name) + "." + std::to_string(::getpid()));
    ::unlink(temporary.c_str());
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    // A short write counts as failure, and the fsync comes before the rename so that the name
    // never moves to text not yet on disk.
    bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace quorbel::updater
