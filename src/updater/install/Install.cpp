// Installing an update: unpack beside the bundle, check, flush, swap in one rename; or through the
// installation helper, which does the same with administrator rights, when the bundle's folder may not be
// written.
#include "updater/install/Install.h"

#include "updater/install/Delta.h"

#include "updater/install/Extract.h"
#include "updater/install/Folders.h"
#include "updater/install/Helper.h"
#include "updater/install/Kept.h"

#include "base/Fd.h"
#include "base/Notice.h"
#include "base/OsError.h"
#include "platform/bundle/Bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sodium.h>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorbel::updater {

namespace fs = std::filesystem;

// Shared with the kept bundle (Folders.h).
namespace install_detail {

constexpr std::string_view extraction_prefix = "orvix_updated_app";
constexpr std::string_view backup_prefix = "orvix_current_app";

std::string random_suffix() {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i)
        out += letters[randombytes_uniform(sizeof letters - 1)];
    return out;
}

// A prefix and six letters or digits, as random_suffix makes them.
bool is_working_folder_name(std::string_view name) {
    for (auto prefix : {extraction_prefix, backup_prefix}) {
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        auto suffix = name.substr(prefix.size());
        return std::ranges::all_of(suffix, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    }
    return false;
}

// Removes what the open folder `dir` holds, never through a link: each folder is opened from its parent
// without following links, so that a tree that changes meanwhile (a user's leftover that root removes) cannot
// lead the removal out of it. This user's read-only folders are made writable first, so that a tree with
// read-only folders (an archive may hold 0555 ones) can be removed; others' folders stay as they are (root
// needs no permission, and changes no mode). 0 or the first error.
int remove_below(int dir) {
    struct stat st;
    if (fstat(dir, &st) != 0)
        return errno;
    if (geteuid() != 0 && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)fchmod(dir, (st.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> names;
    {
        int listed = fcntl(dir, F_DUPFD_CLOEXEC, 0);
        DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
        if (!entries) {
            int error = errno;
            if (listed >= 0)
                close(listed);
            return error;
        }
        rewinddir(entries);
        while (auto* entry = readdir(entries)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        closedir(entries);
    }
    int first = 0;
    for (const auto& name : names) {
        if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        int unlinked = errno;
        if (unlinked != EISDIR && unlinked != EPERM) {
            first = first ? first : unlinked;
            continue;
        }
        Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A file that may not be removed (EPERM: immutable, or in a sticky folder): that is why it stays.
        if (!sub && errno == ENOTDIR) {
            first = first ? first : unlinked;
            continue;
        }
        int error = sub ? remove_below(sub.get()) : errno;
        sub.reset();
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            error = error ? error : errno;
        first = first ? first : error;
    }
    return first;
}

// Removes `path` with whatever it holds (see remove_below). The error of the removal.
std::error_code remove_tree(const fs::path& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return {errno, std::generic_category()};
        return {};
    }
    Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int error = dir ? remove_below(dir.get()) : errno;
    dir.reset();
    if (rmdir(path.c_str()) != 0 && errno != ENOENT)
        error = error ? error : errno;
    return error ? std::error_code(error, std::generic_category()) : std::error_code();
}

// A leftover that stays is reported, so that the user learns where the space went.
void report_leftover(const fs::path& path, int error) {
    notice("could not remove " + path.string(),
           os_error(error) + "; the next start tries again, or remove it by hand");
}

// The leftover at `path` that could not be removed, as the clean-up hands it on: reported here too.
Leftover stays(const fs::path& path, int error) {
    report_leftover(path, error);
    struct stat st;
    return {path, lstat(path.c_str(), &st) == 0 ? st.st_ino : 0, error};
}

// Moves a folder into another folder. That rewrites the folder's ".." entry, which needs write permission on
// the folder itself: a read-only folder of this user's is made writable for the move and gets its mode back
// after. 0 or the error.
int move_folder(const fs::path& from, const fs::path& to, unsigned flags) {
    struct stat st;
    bool lend = lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & S_IWUSR) == 0;
    if (lend && fchmodat(AT_FDCWD, from.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    int moved = flags ? renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags)
                      : rename(from.c_str(), to.c_str());
    int error = moved == 0 ? 0 : errno;
    if (lend)
        (void)fchmodat(AT_FDCWD, (error ? from : to).c_str(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
    return error;
}

// A working folder, locked for as long as it is in use, and removed with whatever it holds at the end (or
// reported, and left to the next start, when that fails).
class WorkingFolder {
  public:
    static Result<std::unique_ptr<WorkingFolder>> create(const fs::path& base, std::string_view prefix) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto path = base / (std::string(prefix) + random_suffix());
            if (mkdir(path.c_str(), 0700) == 0)
                return std::unique_ptr<WorkingFolder>(new WorkingFolder(std::move(path)));
            if (errno != EEXIST)
                return system_failure("mkdir", errno);
        }
        return system_failure("mkdir", EEXIST);
    }
    ~WorkingFolder() {
        if (m_kept)
            return;
        if (auto error = remove_tree(m_path))
            report_leftover(m_path, error.value());
    }
    const fs::path& path() const { return m_path; }
    void keep() { m_kept = true; }

  private:
    explicit WorkingFolder(fs::path path) : m_path(std::move(path)), m_lock(m_path, FolderLock::Wait::No) {}
    fs::path m_path;
    FolderLock m_lock;
    bool m_kept = false;
};

bool permission_denied(int error) {
    return error == EACCES || error == EPERM;
}

bool exists_at(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

Result<> fsync_path(const fs::path& path, int flags) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
    if (!fd || fsync(fd.get()) != 0)
        return system_failure(fd ? "fsync" : "open", errno);
    return {};
}

Result<> write_all(int fd, std::span<const uint8_t> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        auto n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return system_failure("write", n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Every file and folder of the tree to the disk, so that a power loss after the swap cannot leave empty
// files.
Result<> flush_tree(const fs::path& root) {
#ifdef __linux__
    // One flush of the tree's file system: one journal commit where a flush per file costs one each (1,500
    // files took most of an install's time). The unpacking has already started writing each file back.
    Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || syncfs(fd.get()) != 0)
        return system_failure(fd ? "syncfs" : "open", errno);
    return {};
#else
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        auto type = it->symlink_status(error).type();
        if (type == fs::file_type::regular)
            TRY(fsync_path(it->path(), 0));
        else if (type == fs::file_type::directory)
            TRY(fsync_path(it->path(), O_DIRECTORY));
    }
    if (error)
        return system_failure("readdir", error.value());
    return fsync_path(root, O_DIRECTORY);
#endif
}

// The system notices a replaced bundle by its modification time. Not fatal: a failure is ignored.
void touch(const fs::path& bundle) {
    (void)utimensat(AT_FDCWD, bundle.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// Gives every entry of the tree `root` (the new bundle in root's own working folder, where nobody else can
// change it) the old bundle's owner and group, links themselves included.
Result<> give_owner(const fs::path& root, uid_t owner, gid_t group) {
    if (lchown(root.c_str(), owner, group) != 0)
        return system_failure("lchown", errno);
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (lchown(it->path().c_str(), owner, group) != 0)
            return system_failure("lchown", errno);
    }
    if (error)
        return system_failure("readdir", error.value());
    return {};
}

// 0 when the two swapped places in one step, ENOTSUP when the file system cannot do that, else the error.
int exchange(const fs::path& a, const fs::path& b) {
#ifdef RENAME_EXCHANGE
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return 0;
    return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#else
    return ENOTSUP;
#endif
}

enum class WorkingFolders { All, ExtractionOnly };

// The working folders in `folder` by their names.
std::vector<fs::path> working_folders_in(const fs::path& folder, WorkingFolders which) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (is_working_folder_name(name) &&
            (which == WorkingFolders::All || name.starts_with(extraction_prefix)))
            found.push_back(it->path());
    }
    return found;
}

// This user's folder (or, for the installation helper, also one of the user who asked for it); beside the
// bundle also one in a folder of this user's (an old bundle that root unpacked there and an installation
// moved aside). Root never takes another user's folder for its own.
bool owned_here(const fs::path& folder, Place place, std::optional<uid_t> invoking_user) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid == geteuid() || (invoking_user && st.st_uid == *invoking_user))
        return true;
    struct stat parent;
    return place == Place::BesideBundle && geteuid() != 0 &&
           lstat(folder.parent_path().c_str(), &parent) == 0 && parent.st_uid == geteuid();
}

// Removes a working folder that an interrupted or unfinished installation left, only when it is provably this
// application's and idle: owned here, not locked by a running installation (of any bundle: the temp folder
// may be a bundle's folder too), and holding a bundle of this application (the unpacked tree, or the old
// bundle moved aside); beside the bundle also an empty one, which holds nothing to lose. In the shared temp
// folder an empty one may be another program's, just made. A removal that fails is reported. Root puts back
// only an old bundle in a folder of its own: a tree that a user could change never becomes the bundle.
// The leftover that stays, when a removal failed.
std::optional<Leftover> remove_leftover(const BundleTarget& target, const fs::path& folder, Place place,
                                        std::optional<uid_t> invoking_user) {
    if (!owned_here(folder, place, invoking_user))
        return std::nullopt;
    FolderLock in_use(folder, FolderLock::Wait::No);
    if (!in_use.held())
        return std::nullopt;
    // Where an installation moved the old bundle aside: this installer's name, and "old" of the privileged
    // shell command that releases before the helper ran, which copied the new tree to "new".
    auto old = folder / "current_app";
    if (!bundle::holds_marked_bundle(old, target.identifier) &&
        bundle::holds_marked_bundle(folder / "old", target.identifier))
        old = folder / "old";
    if (place == Place::BesideBundle) {
        struct stat st;
        bool may_put_back = geteuid() != 0 || (lstat(folder.c_str(), &st) == 0 && st.st_uid == 0);
        // Between the two renames of the two-step swap, the old bundle is the only one there is.
        if (may_put_back && !exists_at(target.bundle) &&
            bundle::holds_marked_bundle(old, target.identifier)) {
            if (int error = move_folder(old, target.bundle)) {
                // The only copy of the old bundle: never handed on as a leftover to remove.
                notice("could not put the old version back at " + target.bundle.string(),
                       os_error(error) + "; it stays at " + old.string());
                return std::nullopt;
            }
            (void)fsync_path(target.bundle.parent_path(), O_DIRECTORY);
        }
        if (rmdir(folder.c_str()) == 0)
            return std::nullopt;
    }
    if (!bundle::holds_marked_bundle(folder, target.identifier) &&
        !bundle::holds_marked_bundle(old, target.identifier) &&
        !bundle::holds_marked_bundle(folder / "new", target.identifier))
        return std::nullopt;
    if (auto error = remove_tree(folder))
        return stays(folder, error.value());
    return std::nullopt;
}

// The leftovers beside the bundle; the caller holds the folder's installation lock. Those that stay.
std::vector<Leftover> remove_leftovers_beside(const BundleTarget& target,
                                              std::optional<uid_t> invoking_user) {
    std::vector<Leftover> staying;
    for (const auto& folder : working_folders_in(target.bundle.parent_path(), WorkingFolders::All))
        if (auto leftover = remove_leftover(target, folder, Place::BesideBundle, invoking_user))
            staying.push_back(std::move(*leftover));
    settle_kept(target, invoking_user, staying);
    return staying;
}

// Makes the new tree in an empty folder: unpacks an archive, or applies a delta to the installed bundle.
using Fill = std::function<Result<>(const fs::path& into)>;

// What the installation helper is handed to make the same installation with administrator rights: the
// verified file's bytes and what its signature must vouch for.
struct Handover {
    HelperRequest::Kind kind;
    std::span<const uint8_t> bytes;
    const ArchiveFile* file; // in place of `bytes`, when the download was kept in a file
    const std::vector<std::string>& signatures;
    std::string from_version; // deltas only
};

// Which user an installation runs for: its own, or, in the installation helper, as root for the user who
// asked.
struct Privileged {
    std::optional<uid_t> invoking_user;
};

class Installer {
  public:
    Installer(const BundleTarget& target, std::string offered_version, std::string offered_platform,
              Fill fill, const Handover& handover, const Elevate& elevate, const InstallOptions& options,
              const Privileged* privileged)
        : m_bundle(target.bundle), m_parent(target.bundle.parent_path()), m_target(target),
          m_offered_version(std::move(offered_version)), m_offered_platform(std::move(offered_platform)),
          m_fill(std::move(fill)), m_handover(handover), m_elevate(elevate), m_options(options),
          m_privileged(privileged) {}

    // True when the new bundle stands; false when the folder may not be written, and nothing changed: then
    // run_elevated, once the folder's lock is given up (the helper takes it).
    Result<bool> run() {
        // The working folders lie beside the bundle, on its file system, so that the swap is a rename.
        bool writable = access(m_parent.c_str(), W_OK) == 0;
        if (!writable && !permission_denied(errno))
            return system_failure("access", errno);
        if (!writable)
            return false;

        step(InstallStep::CreateWorkingFolder);
        auto work = TRY(WorkingFolder::create(m_parent, extraction_prefix));
        TRY(unpack(work->path()));
        if (m_privileged) {
            // The new bundle belongs to whoever owned the old one, neither to root nor to the user who asked.
            struct stat old;
            if (lstat(m_bundle.c_str(), &old) != 0)
                return system_failure("lstat", errno);
            TRY(give_owner(work->path(), old.st_uid, old.st_gid));
        }
        step(InstallStep::Flush);
        TRY(flush_tree(work->path()));

        if (m_options.atomic_exchange) {
            step(InstallStep::Exchange);
            int error = exchange(work->path(), m_bundle);
            if (error == 0)
                return finish_swap(work->path());
            if (permission_denied(error))
                return false;
            if (error != ENOTSUP)
                return system_failure("renameat2", error);
        }
        return two_step_swap(*work);
    }

    // The folder may not be written: the archive is unpacked and checked in the temp folder, so that a bad
    // one fails as it would beside the bundle without asking for administrator rights, and the helper in
    // the installed bundle makes the installation again from the file, which it verifies itself.
    Result<> run_elevated() {
        if (m_privileged)
            return failure(m_parent.string() + " may not be written, even with administrator rights");
        std::error_code temp_error;
        auto temp = fs::temp_directory_path(temp_error);
        if (temp_error)
            return system_failure("stat", temp_error.value());
        auto work = TRY(WorkingFolder::create(temp, extraction_prefix));
        TRY(unpack(work->path()));
        // Beside the tree, so that a clean-up at start finds it with it.
        auto file = work->path() / "orvix_update_file";
        TRY(m_handover.file ? copy_file(file, *m_handover.file) : write_file(file, m_handover.bytes));
        auto helper = m_target.executable.parent_path() / std::string(helper_name);
        if (!m_elevate || access(helper.c_str(), X_OK) != 0)
            return failure("Failed to move the new app into place");
        HelperRequest request{m_handover.kind,    file.string(),           m_offered_version,
                              m_offered_platform, m_handover.from_version, m_handover.signatures};
        if (!m_elevate(helper_argv(helper, request)))
            return failure("Failed to move the new app into place");
        return {};
    }

  private:
    void step(InstallStep s) const {
        if (m_options.before_step)
            m_options.before_step(s);
    }

    static Result<> write_file(const fs::path& path, std::span<const uint8_t> bytes) {
        Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return system_failure("open", errno);
        return write_all(fd.get(), bytes);
    }

    // The downloaded file's bytes, copied a piece at a time.
    static Result<> copy_file(const fs::path& path, const ArchiveFile& from) {
        Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return system_failure("open", errno);
        std::vector<uint8_t> piece(1 << 20);
        for (uint64_t offset = 0; offset < from.size;) {
            auto want = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), from.size - offset));
            auto n = pread(from.fd.get(), piece.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return system_failure("pread", errno);
            if (n == 0)
                return failure("the downloaded file is shorter than it was when it verified");
            TRY(write_all(fd.get(), {piece.data(), static_cast<std::size_t>(n)}));
            offset += static_cast<uint64_t>(n);
        }
        return {};
    }

    Result<> unpack(const fs::path& into) {
        step(InstallStep::Unpack);
        TRY(m_fill(into));
        // A tree the restart cannot start would leave the user with nothing that starts.
        TRY(check_relaunch_program(m_target, into));
        // The signature vouches for the bytes; the bundle itself says which release it is.
        TRY(check_offered_release(m_target, into, m_offered_version, m_offered_platform));
        // A bundle from before the release file: what the new version holds is the application's too.
        auto new_tree = bundle::all_paths(into);
        return check_only_application_files(m_target, &new_tree);
    }

    // The new tree stands at the bundle path, the old one at `old` in a working folder: it is kept beside
    // the bundle, or it goes with the working folder when the installer ends.
    Result<bool> finish_swap(const fs::path& old) {
        step(InstallStep::PersistSwap);
        // Not fatal: the swap has happened; the folder's entry reaches the disk with the next flush anyway.
        (void)fsync_path(m_parent, O_DIRECTORY);
        // Not fatal: the update stands either way, without a way back when the old bundle cannot be kept.
        (void)keep_old_bundle(m_target, old, m_privileged ? m_privileged->invoking_user : std::nullopt,
                              m_options.before_step);
        step(InstallStep::RemoveOld);
        return true;
    }

    // For file systems without an atomic exchange: the bundle path stands empty between the two renames.
    Result<bool> two_step_swap(const WorkingFolder& work) {
        auto backup = TRY(WorkingFolder::create(m_parent, backup_prefix));
        auto aside = backup->path() / "current_app";
        step(InstallStep::MoveAside);
        if (int error = move_folder(m_bundle, aside)) {
            if (permission_denied(error))
                return false;
            return system_failure("rename", error);
        }
        // Not fatal: without it a power loss may undo the move, which leaves the old bundle in place.
        (void)fsync_path(m_parent, O_DIRECTORY);
        auto restore = [&](std::string_view call, int error) -> Result<bool> {
            (void)remove_tree(m_bundle);
            if (move_folder(aside, m_bundle) == 0)
                (void)fsync_path(m_parent, O_DIRECTORY);
            else
                // The only copy of the old bundle stays where it is; the next start puts it back.
                backup->keep();
            return system_failure(call, error);
        };
        if (exists_at(m_bundle)) {
            if (auto removed = remove_tree(m_bundle))
                return restore("unlinkat", removed.value());
        }
        step(InstallStep::MoveIn);
        if (rename(work.path().c_str(), m_bundle.c_str()) != 0)
            return restore("rename", errno);
        return finish_swap(aside);
    }

    fs::path m_bundle;
    fs::path m_parent;
    const BundleTarget& m_target;
    std::string m_offered_version;
    std::string m_offered_platform;
    Fill m_fill;
    const Handover& m_handover;
    const Elevate& m_elevate;
    const InstallOptions& m_options;
    const Privileged* m_privileged;
};

Result<> install_with(const BundleTarget& target, const std::string& version, const std::string& platform,
                      Fill fill, const Handover& handover, const Elevate& elevate,
                      const InstallOptions& options, const Privileged* privileged = nullptr) {
    TRY(check_release_bundle(target));
    TRY(check_only_application_files(target));
    Installer installer(target, version, platform, std::move(fill), handover, elevate, options, privileged);
    bool done = false;
    {
        // One installation at a time per folder: a second one waits here, and a program starting meanwhile
        // leaves the working folders alone. The helper takes the lock for itself, so it is given up before
        // the helper runs.
        FolderLock lock(target.bundle.parent_path(), FolderLock::Wait::Yes);
        // The helper removes what an interrupted one left, as a start does for a user's installation.
        if (privileged)
            (void)remove_leftovers_beside(target, privileged->invoking_user);
        done = TRY(installer.run());
    }
    if (!done)
        return installer.run_elevated();
    touch(target.bundle);
    return {};
}

Fill archive_fill(const VerifiedArchive& archive) {
    return [&](const fs::path& into) {
        return archive.file() ? extract_archive_file(archive.file()->fd.get(), into)
                              : extract_archive(archive.bytes(), into);
    };
}

Fill delta_fill(const BundleTarget& target, const VerifiedDelta& delta) {
    return [&](const fs::path& into) -> Result<> {
        // The signature named the releases; the list must be for the same ones.
        const auto* file = delta.file();
        DeltaList list;
        if (file)
            list = TRY(read_delta_file(file->fd.get(), file->size));
        else
            list = TRY(read_delta(delta.bytes())).list;
        if (list.app_name != target.app_name || list.from_version != delta.from_version() ||
            list.to_version != delta.offered_version() || list.platform != delta.offered_platform())
            return failure("the delta's list is for " + list.app_name + " " + list.from_version + " to " +
                           list.to_version + " for " + list.platform + ", not for the offered release");
        return file ? apply_delta_file(file->fd.get(), file->size, target.bundle, into)
                    : apply_delta(delta.bytes(), target.bundle, into);
    };
}

} // namespace install_detail

using namespace install_detail;

std::string_view install_step_name(InstallStep step) {
    switch (step) {
    case InstallStep::CreateWorkingFolder:
        return "create-working-folder";
    case InstallStep::Unpack:
        return "unpack";
    case InstallStep::Flush:
        return "flush";
    case InstallStep::Exchange:
        return "exchange";
    case InstallStep::MoveAside:
        return "move-aside";
    case InstallStep::MoveIn:
        return "move-in";
    case InstallStep::PersistSwap:
        return "persist-swap";
    case InstallStep::RemovePrevious:
        return "remove-previous";
    case InstallStep::RecordKept:
        return "record-kept";
    case InstallStep::Keep:
        return "keep";
    case InstallStep::RemoveOld:
        return "remove-old";
    }
    return "?";
}

Result<> install_update(const BundleTarget& target, const VerifiedArchive& archive, const Elevate& elevate,
                        const InstallOptions& options) {
    Handover handover{
        HelperRequest::Kind::Archive, archive.bytes(), archive.file(), archive.signatures(), {}};
    return install_with(target, archive.offered_version(), archive.offered_platform(), archive_fill(archive),
                        handover, elevate, options);
}

Result<> install_delta(const BundleTarget& target, const VerifiedDelta& delta, const Elevate& elevate,
                       const InstallOptions& options) {
    Handover handover{HelperRequest::Kind::Delta, delta.bytes(), delta.file(), delta.signatures(),
                      delta.from_version()};
    return install_with(target, delta.offered_version(), delta.offered_platform(), delta_fill(target, delta),
                        handover, elevate, options);
}

Result<> install_update_as_root(const BundleTarget& target, const VerifiedArchive& archive,
                                std::optional<uid_t> invoking_user, const InstallOptions& options) {
    Handover handover{
        HelperRequest::Kind::Archive, archive.bytes(), archive.file(), archive.signatures(), {}};
    Privileged privileged{invoking_user};
    return install_with(target, archive.offered_version(), archive.offered_platform(), archive_fill(archive),
                        handover, {}, options, &privileged);
}

Result<> install_delta_as_root(const BundleTarget& target, const VerifiedDelta& delta,
                               std::optional<uid_t> invoking_user, const InstallOptions& options) {
    Handover handover{HelperRequest::Kind::Delta, delta.bytes(), delta.file(), delta.signatures(),
                      delta.from_version()};
    Privileged privileged{invoking_user};
    return install_with(target, delta.offered_version(), delta.offered_platform(), delta_fill(target, delta),
                        handover, {}, options, &privileged);
}

namespace {

// "42.1 MB", as the progress window counts bytes.
std::string megabytes(uint64_t bytes) {
    auto tenths = (bytes + 50000) / 100000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

Result<> check_space(const BundleTarget& target, const fs::path& folder, uint64_t needed) {
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) != 0)
        return system_failure("statvfs", errno);
    auto free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free >= needed)
        return {};
    return failure(target.app_name + " cannot install the update: it needs " + megabytes(needed) + " in " +
                   folder.string() + ", which has " + megabytes(free) +
                   " free. Nothing was downloaded; free some space and try again.");
}

} // namespace

Result<> check_can_install(const BundleTarget& target, std::optional<uint64_t> unpacked_size,
                           Elevation elevation) {
    TRY(check_release_bundle(target));
    TRY(check_only_application_files(target));
    auto parent = target.bundle.parent_path();
    struct statvfs vfs;
    if (statvfs(parent.c_str(), &vfs) != 0)
        return system_failure("statvfs", errno);
    // Not even administrator rights can write there.
    if (vfs.f_flag & ST_RDONLY)
        return failure(target.app_name + " cannot replace itself: " + parent.string() +
                       " lies on a read-only file system. Nothing was downloaded.");
    bool writable = access(parent.c_str(), W_OK) == 0;
    if (!writable && !permission_denied(errno))
        return system_failure("access", errno);
    if (!writable && elevation == Elevation::Never)
        return failure(target.app_name + " cannot replace itself: " + parent.string() +
                       " may not be written, and no program to ask for administrator rights is installed. "
                       "Nothing was downloaded. To update, move " +
                       target.app_name +
                       " to a folder you may write to, or ask an administrator to install it.");
    if (!unpacked_size)
        return {};
    TRY(check_space(target, parent, *unpacked_size));
    if (writable)
        return {};
    // The privileged installation unpacks in the temp folder first.
    std::error_code error;
    auto temp = fs::temp_directory_path(error);
    return error ? Result<>() : check_space(target, temp, *unpacked_size);
}

std::vector<Leftover> clean_interrupted_installs(const BundleTarget& target) {
    auto parent = target.bundle.parent_path();
    FolderLock lock(parent, FolderLock::Wait::No);
    if (!lock.held())
        return {};
    auto staying = remove_leftovers_beside(target, std::nullopt);
    // What the user unpacked and handed to the installation helper.
    std::error_code error;
    auto temp = fs::temp_directory_path(error);
    if (!error)
        for (const auto& folder : working_folders_in(temp, WorkingFolders::ExtractionOnly))
            if (auto leftover = remove_leftover(target, folder, Place::TempFolder, std::nullopt))
                staying.push_back(std::move(*leftover));
    return staying;
}

} // namespace quorbel::updater
