// Installing an update: unpack beside the bundle, check, flush, swap in one rename; or through the privileged
// command when the bundle's folder may not be written.
#include "updater/install/Install.h"

#include "updater/install/Delta.h"

#include "updater/install/Extract.h"

#include "base/Fd.h"
#include "base/Notice.h"
#include "base/OsError.h"
#include "platform/bundle/Bundle.h"
#include "platform/posix/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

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

// An exclusive advisory lock on a folder, held while the object lives; the kernel drops it when the process
// dies.
class FolderLock {
  public:
    enum class Wait { Yes, No };
    FolderLock(const fs::path& folder, Wait wait)
        : m_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
        m_held = m_fd && flock(m_fd.get(), LOCK_EX | (wait == Wait::No ? LOCK_NB : 0)) == 0;
    }
    bool held() const { return m_held; }

  private:
    Fd m_fd;
    bool m_held = false;
};

// Gives the owner read, write and search permission on each of this user's folders in the tree, so that a
// tree with read-only folders (an archive may hold 0555 ones) can be removed. Others' folders stay as they
// are.
void make_own_folders_writable(const fs::path& folder) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)fchmodat(AT_FDCWD, folder.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        make_own_folders_writable(it->path());
}

// Removes `path` with whatever it holds, making this user's read-only folders in it writable when the first
// try fails. The error of the last try.
std::error_code remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        make_own_folders_writable(path);
        error.clear();
        fs::remove_all(path, error);
    }
    return error;
}

// A leftover that stays is reported, so that the user learns where the space went.
void report_leftover(const fs::path& path, int error) {
    notice("could not remove " + path.string(),
           os_error(error) + "; the next start tries again, or remove it by hand");
}

// Moves a folder into another folder. That rewrites the folder's ".." entry, which needs write permission on
// the folder itself: a read-only folder of this user's is made writable for the move and gets its mode back
// after. 0 or the error.
int move_folder(const fs::path& from, const fs::path& to) {
    struct stat st;
    bool lend = lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & S_IWUSR) == 0;
    if (lend && fchmodat(AT_FDCWD, from.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    int error = rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
                return failure(os_error(errno));
        }
        return failure(os_error(EEXIST));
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
        return failure(os_error(errno));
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
        return failure(os_error(errno));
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
        return failure(os_error(error.value()));
    return fsync_path(root, O_DIRECTORY);
#endif
}

// The system notices a replaced bundle by its modification time. Not fatal: touch's outcome is ignored.
void touch(const fs::path& bundle) {
    if (auto pid = posix::spawn_child({"touch", bundle.string()}))
        (void)posix::wait_child(*pid, "touch");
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

// The working folders in `folder` by their names (only extraction folders when `extraction_only`).
std::vector<fs::path> working_folders_in(const fs::path& folder, bool extraction_only) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        if (is_working_folder_name(name) && (!extraction_only || name.starts_with(extraction_prefix)))
            found.push_back(it->path());
    }
    return found;
}

enum class Place { BesideBundle, TempFolder };

// This user's folder; beside the bundle also one in a folder of this user's (an old bundle that root unpacked
// there and an installation moved aside). Root never takes another user's folder for its own.
bool owned_here(const fs::path& folder, Place place) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid == geteuid())
        return true;
    struct stat parent;
    return place == Place::BesideBundle && geteuid() != 0 &&
           lstat(folder.parent_path().c_str(), &parent) == 0 && parent.st_uid == geteuid();
}

// Removes a working folder that an interrupted or unfinished installation left, only when it is provably this
// application's and idle: owned here, not locked by a running installation (of any bundle: the temp folder
// may be a bundle's folder too), and holding a bundle of this application (the unpacked tree, or the old
// bundle moved aside); beside the bundle also an empty one, which holds nothing to lose. In the shared temp
// folder an empty one may be another program's, just made. A removal that fails is reported.
void remove_leftover(const BundleTarget& target, const fs::path& folder, Place place) {
    if (!owned_here(folder, place))
        return;
    FolderLock in_use(folder, FolderLock::Wait::No);
    if (!in_use.held())
        return;
    auto old = folder / "current_app";
    if (place == Place::BesideBundle) {
        // Between the two renames of the two-step swap, the old bundle is the only one there is.
        if (!exists_at(target.bundle) && bundle::holds_marked_bundle(old, target.identifier)) {
            if (int error = move_folder(old, target.bundle)) {
                notice("could not put the old version back at " + target.bundle.string(),
                       os_error(error) + "; it stays at " + old.string());
                return;
            }
            (void)fsync_path(target.bundle.parent_path(), O_DIRECTORY);
        }
        if (rmdir(folder.c_str()) == 0)
            return;
    }
    if (!bundle::holds_marked_bundle(folder, target.identifier) &&
        !bundle::holds_marked_bundle(old, target.identifier))
        return;
    if (auto error = remove_tree(folder))
        report_leftover(folder, error.value());
}

// Makes the new tree in an empty folder: unpacks an archive, or applies a delta to the installed bundle.
using Fill = std::function<Result<>(const fs::path& into)>;

class Installer {
  public:
    Installer(const BundleTarget& target, std::string offered_version, std::string offered_platform,
              Fill fill, const Elevate& elevate, const InstallOptions& options)
        : m_bundle(target.bundle), m_parent(target.bundle.parent_path()), m_target(target),
          m_offered_version(std::move(offered_version)), m_offered_platform(std::move(offered_platform)),
          m_fill(std::move(fill)), m_elevate(elevate), m_options(options) {}

    Result<> run() {
        // The working folders lie beside the bundle, on its file system, so that the swap is a rename. When
        // the folder may not be written, the archive is unpacked in the temp folder and the privileged
        // command copies it over.
        bool writable = access(m_parent.c_str(), W_OK) == 0;
        if (!writable && !permission_denied(errno))
            return failure(os_error(errno));
        if (!writable)
            return run_elevated();

        step(InstallStep::CreateWorkingFolder);
        auto work = TRY(WorkingFolder::create(m_parent, extraction_prefix));
        TRY(unpack(work->path()));
        step(InstallStep::Flush);
        TRY(flush_tree(work->path()));

        if (m_options.atomic_exchange) {
            step(InstallStep::Exchange);
            int error = exchange(work->path(), m_bundle);
            if (error == 0)
                return finish_swap();
            if (permission_denied(error))
                return run_elevated_with(work->path());
            if (error != ENOTSUP)
                return failure(os_error(error));
        }
        return two_step_swap(*work);
    }

  private:
    void step(InstallStep s) const {
        if (m_options.before_step)
            m_options.before_step(s);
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

    // The new tree stands at the bundle path, the old one in a working folder that goes when the installer
    // ends.
    Result<> finish_swap() {
        step(InstallStep::PersistSwap);
        // Not fatal: the swap has happened; the folder's entry reaches the disk with the next flush anyway.
        (void)fsync_path(m_parent, O_DIRECTORY);
        step(InstallStep::RemoveOld);
        return {};
    }

    // For file systems without an atomic exchange: the bundle path stands empty between the two renames.
    Result<> two_step_swap(const WorkingFolder& work) {
        auto backup = TRY(WorkingFolder::create(m_parent, backup_prefix));
        auto aside = backup->path() / "current_app";
        step(InstallStep::MoveAside);
        if (int error = move_folder(m_bundle, aside)) {
            if (permission_denied(error))
                return run_elevated_with(work.path());
            return failure(os_error(error));
        }
        // Not fatal: without it a power loss may undo the move, which leaves the old bundle in place.
        (void)fsync_path(m_parent, O_DIRECTORY);
        auto restore = [&](int error) -> Result<> {
            std::error_code ignored;
            fs::remove_all(m_bundle, ignored);
            if (move_folder(aside, m_bundle) == 0)
                (void)fsync_path(m_parent, O_DIRECTORY);
            else
                // The only copy of the old bundle stays where it is; the next start puts it back.
                backup->keep();
            return failure(os_error(error));
        };
        if (exists_at(m_bundle)) {
            std::error_code removed;
            fs::remove_all(m_bundle, removed);
            if (removed)
                return restore(removed.value());
        }
        step(InstallStep::MoveIn);
        if (rename(work.path().c_str(), m_bundle.c_str()) != 0)
            return restore(errno);
        return finish_swap();
    }

    Result<> run_elevated() {
        std::error_code temp_error;
        auto temp = fs::temp_directory_path(temp_error);
        if (temp_error)
            return failure(os_error(temp_error.value()));
        auto work = TRY(WorkingFolder::create(temp, extraction_prefix));
        TRY(unpack(work->path()));
        return run_elevated_with(work->path());
    }

    Result<> run_elevated_with(const fs::path& extracted) {
        struct stat old;
        if (lstat(m_bundle.c_str(), &old) != 0)
            return failure(os_error(errno));
        ElevatedInstall install;
        install.bundle = m_bundle.string();
        install.extracted = extracted.string();
        install.working = (m_parent / (std::string(extraction_prefix) + random_suffix())).string();
        install.owner = old.st_uid;
        install.group = old.st_gid;
        install.exchange = m_options.atomic_exchange;
        install.step_hook = m_options.elevated_step_hook;
        install.identifier = m_target.identifier;
        install.user = geteuid();
        if (!m_elevate || !m_elevate(elevated_install_command(install)))
            return failure("Failed to move the new app into place");
        return {};
    }

    fs::path m_bundle;
    fs::path m_parent;
    const BundleTarget& m_target;
    std::string m_offered_version;
    std::string m_offered_platform;
    Fill m_fill;
    const Elevate& m_elevate;
    const InstallOptions& m_options;
};

} // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string elevated_install_command(const ElevatedInstall& install) {
    auto hook = [&](int step) {
        auto snippet = install.step_hook ? install.step_hook(step) : std::string();
        return snippet.empty() ? std::string() : snippet + "; ";
    };
    auto b = shell_quote(install.bundle), x = shell_quote(install.extracted),
         w = shell_quote(install.working);
    auto parent = shell_quote(fs::path(install.bundle).parent_path().string());
    auto owner = std::to_string(install.owner) + ":" + std::to_string(install.group);
    std::string remove_work = "rm -rf -- " + w;
    std::string command;
    // Leftovers of an earlier run that was killed. The caller holds the folder's installation lock, yet other
    // installations' trees may lie here too (the folder may be the temp folder), and in a shared folder other
    // users' ones: only root's and the invoking user's are taken, only when their lock (flock, as the
    // installer's) is free, and only empty ones or those holding the application's bundle (by its marker's
    // first line). If the bundle path stands empty (killed between two renames), the old bundle goes back
    // first.
    auto marker = std::string(bundle::marker_name);
    command += hook(1) + "marked() { for m in \"$1/" + marker + "\" \"$1/Contents/Resources/" + marker +
               "\"; do if [ -f \"$m\" ] && [ ! -L \"$m\" ] && [ \"$(head -c 4096 -- \"$m\" | head -n 1 | "
               "tr -d '\\r ')\" = " +
               shell_quote(install.identifier) + " ]; then return 0; fi; done; return 1; }; ";
    std::string ours =
        "find \"$stale\" -prune -type d \\( -user 0 -o -user " + std::to_string(install.user) + " \\) -print";
    std::string put_back = "if [ ! -e " + b + " ] && [ ! -L " + b +
                           " ] && [ -d \"$stale/old\" ]; then mv -T -- \"$stale/old\" " + b + "; fi; ";
    command += "for stale in " + parent + "/" + std::string(extraction_prefix) + "?????? " + parent + "/" +
               std::string(backup_prefix) + "??????; do if [ -d \"$stale\" ] && [ \"$stale\" != " + x +
               " ] && [ -n \"$(" + ours + ")\" ]; then ( flock -n 9 2>/dev/null || exit 0; " + put_back +
               "rmdir -- \"$stale\" 2>/dev/null && exit 0; for part in \"$stale\" \"$stale/current_app\" "
               "\"$stale/new\" \"$stale/old\"; do if marked \"$part\"; then rm -rf -- \"$stale\"; exit 0; "
               "fi; done ) 9< \"$stale\"; fi; done; ";
    command += hook(2) + "mkdir -m 700 -- " + w + " || exit 1; ";
    // Copied, not moved: the temp folder may lie on another file system, and a copy that is cut short must
    // never stand at the bundle path.
    command += hook(3) + "cp -PRp -- " + x + " " + w + "/new || { " + remove_work + "; exit 1; }; ";
    command += hook(4) + "chown -R -h -- " + owner + " " + w + "/new || { " + remove_work + "; exit 1; }; ";
    command += hook(5) + "sync; ";
    std::string two_renames = "mv -T -- " + b + " " + w + "/old || { " + remove_work + "; exit 1; }; " +
                              hook(7) + "if ! mv -T -- " + w + "/new " + b + "; then mv -T -- " + w +
                              "/old " + b + " && " + remove_work + "; exit 1; fi; ";
    command += hook(6);
#ifdef SYS_renameat2
    if (install.exchange) {
        // The shell has no atomic exchange; perl can make the system call (renameat2 with RENAME_EXCHANGE).
        command += "if perl -e 'exit(syscall(" + std::to_string(SYS_renameat2) +
                   ", -100, $ARGV[0], -100, $ARGV[1], 2) == 0 ? 0 : 1)' -- " + w + "/new " + b +
                   " 2>/dev/null; then :; else " + two_renames + "fi; ";
    } else {
        command += two_renames;
    }
#else
    command += two_renames;
#endif
    command += hook(8) + "sync; " + remove_work + "; exit 0";
    return command;
}

namespace {

Result<> install_with(const BundleTarget& target, const std::string& version, const std::string& platform,
                      Fill fill, const Elevate& elevate, const InstallOptions& options) {
    TRY(check_release_bundle(target));
    TRY(check_only_application_files(target));
    // One installation at a time per folder: a second one waits here, and a program starting meanwhile leaves
    // the working folders alone.
    FolderLock lock(target.bundle.parent_path(), FolderLock::Wait::Yes);
    Installer installer(target, version, platform, std::move(fill), elevate, options);
    TRY(installer.run());
    touch(target.bundle);
    return {};
}

} // namespace

Result<> install_update(const BundleTarget& target, const VerifiedArchive& archive, const Elevate& elevate,
                        const InstallOptions& options) {
    return install_with(
        target, archive.offered_version(), archive.offered_platform(),
        [&](const fs::path& into) { return extract_archive(archive.bytes(), into); }, elevate, options);
}

Result<> install_delta(const BundleTarget& target, const VerifiedDelta& delta, const Elevate& elevate,
                       const InstallOptions& options) {
    auto fill = [&](const fs::path& into) -> Result<> {
        // The signature named the releases; the list must be for the same ones.
        auto file = TRY(read_delta(delta.bytes()));
        const auto& list = file.list;
        if (list.app_name != target.app_name || list.from_version != delta.from_version() ||
            list.to_version != delta.offered_version() || list.platform != delta.offered_platform())
            return failure("the delta's list is for " + list.app_name + " " + list.from_version + " to " +
                           list.to_version + " for " + list.platform + ", not for the offered release");
        return apply_delta(delta.bytes(), target.bundle, into);
    };
    return install_with(target, delta.offered_version(), delta.offered_platform(), fill, elevate, options);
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
        return failure(os_error(errno));
    auto free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free >= needed)
        return {};
    return failure(target.app_name + " cannot install the update: it needs " + megabytes(needed) + " in " +
                   folder.string() + ", which has " + megabytes(free) +
                   " free. Nothing was downloaded; free some space and try again.");
}

} // namespace

Result<> check_can_install(const BundleTarget& target, std::optional<uint64_t> unpacked_size,
                           bool can_elevate) {
    TRY(check_release_bundle(target));
    TRY(check_only_application_files(target));
    auto parent = target.bundle.parent_path();
    struct statvfs vfs;
    if (statvfs(parent.c_str(), &vfs) != 0)
        return failure(os_error(errno));
    // Not even administrator rights can write there.
    if (vfs.f_flag & ST_RDONLY)
        return failure(target.app_name + " cannot replace itself: " + parent.string() +
                       " lies on a read-only file system. Nothing was downloaded.");
    bool writable = access(parent.c_str(), W_OK) == 0;
    if (!writable && !permission_denied(errno))
        return failure(os_error(errno));
    if (!writable && !can_elevate)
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

void clean_interrupted_installs(const BundleTarget& target) {
    auto parent = target.bundle.parent_path();
    FolderLock lock(parent, FolderLock::Wait::No);
    if (!lock.held())
        return;
    for (const auto& folder : working_folders_in(parent, false))
        remove_leftover(target, folder, Place::BesideBundle);
    // Unpacked trees of privileged installations.
    std::error_code error;
    auto temp = fs::temp_directory_path(error);
    if (!error)
        for (const auto& folder : working_folders_in(temp, true))
            remove_leftover(target, folder, Place::TempFolder);
}

} // namespace quorbel::updater
