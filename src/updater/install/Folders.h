// The installation's file-system steps that the kept previous bundle shares with it (Install.cpp has them):
// the folder's lock, removal without following links, moves, flushes and the one-step exchange.
#pragma once

#include "base/Fd.h"
#include "base/Result.h"
#include "updater/install/Install.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <span>
#include <sys/file.h>
#include <sys/types.h>
#include <system_error>

namespace quorbel::updater::install_detail {

// An exclusive advisory lock on a folder, held while the object lives; the kernel drops it when the process
// dies.
class FolderLock {
  public:
    enum class Wait { Yes, No };
    FolderLock(const std::filesystem::path& folder, Wait wait)
        : m_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
        m_held = m_fd && flock(m_fd.get(), LOCK_EX | (wait == Wait::No ? LOCK_NB : 0)) == 0;
    }
    bool held() const { return m_held; }

  private:
    Fd m_fd;
    bool m_held = false;
};

// Removes `path` with whatever it holds, never through a link. The error of the removal.
std::error_code remove_tree(const std::filesystem::path& path);

// A leftover that stays is reported on standard error; `stays` also makes the Leftover the clean-up returns.
void report_leftover(const std::filesystem::path& path, int error);
Leftover stays(const std::filesystem::path& path, int error);

// Moves a folder, lending a read-only folder of this user's the write permission that moving it into another
// folder needs; `flags` as renameat2's (RENAME_NOREPLACE). 0 or the error.
int move_folder(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags = 0);

bool permission_denied(int error);
bool exists_at(const std::filesystem::path& path);
Result<> fsync_path(const std::filesystem::path& path, int flags);
// Writes all of `bytes` at the file's position, again after a signal; a write that makes no progress fails.
Result<> write_all(int fd, std::span<const uint8_t> bytes);

// The system notices a replaced bundle by its modification time.
void touch(const std::filesystem::path& bundle);

// 0 when the two swapped places in one step, ENOTSUP when the file system cannot do that, else the error.
int exchange(const std::filesystem::path& a, const std::filesystem::path& b);

enum class Place { BesideBundle, TempFolder };

// This user's folder (or, for the installation helper, also one of the user who asked for it); beside the
// bundle also one in a folder of this user's. Root never takes another user's folder for its own.
bool owned_here(const std::filesystem::path& folder, Place place, std::optional<uid_t> invoking_user);

} // namespace quorbel::updater::install_detail
