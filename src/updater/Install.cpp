#include "updater/Install.h"

#include "updater/Extract.h"
#include "updater/Os.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sodium.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

std::string random_suffix()
{
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 6; ++i)
        out += letters[randombytes_uniform(sizeof letters - 1)];
    return out;
}

Result<fs::path> make_working_directory(const fs::path& base, std::string_view prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = base / (std::string(prefix) + random_suffix());
        if (mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            return failure(os_error(errno));
    }
    return failure(os_error(EEXIST));
}

// Removes the working directories however the installation ends.
struct WorkingDirectories {
    std::optional<fs::path> backup, extracted;
    ~WorkingDirectories()
    {
        std::error_code ignored;
        if (extracted)
            fs::remove_all(*extracted, ignored);
        if (backup)
            fs::remove_all(*backup, ignored);
    }
};

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

bool exists_at(const fs::path& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The system notices a replaced bundle by its modification time. Not fatal: touch's outcome is ignored.
void touch(const fs::path& bundle)
{
    const char* argv[] = {"touch", bundle.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "touch", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<> elevated_swap(const fs::path& bundle, const fs::path& extracted, const Elevate& elevate)
{
    auto aside = bundle.parent_path() / ("orvix_current_app" + random_suffix());
    if (!elevate || !elevate(swap_command(bundle.string(), extracted.string(), aside.string())))
        return failure("Failed to move the new app into place");
    return {};
}

// Moves the old bundle aside, then the new one in; puts the old one back when the second move fails.
Result<> two_step_swap(const fs::path& bundle, const fs::path& extracted, const fs::path& backup,
                       const Elevate& elevate, const InstallOptions& options)
{
    auto aside = backup / "current_app";
    if (rename(bundle.c_str(), aside.c_str()) != 0) {
        int error = errno;
        if (permission_denied(error))
            return elevated_swap(bundle, extracted, elevate);
        return failure(os_error(error));
    }
    if (options.after_move_aside)
        options.after_move_aside();
    auto restore = [&](int error) -> Result<> {
        std::error_code ignored;
        fs::remove_all(bundle, ignored);
        rename(aside.c_str(), bundle.c_str());
        return failure(os_error(error));
    };
    if (exists_at(bundle)) {
        std::error_code removed;
        fs::remove_all(bundle, removed);
        if (removed)
            return restore(removed.value());
    }
    if (rename(extracted.c_str(), bundle.c_str()) != 0)
        return restore(errno);
    return {};
}

} // namespace

std::string shell_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string swap_command(const std::string& bundle, const std::string& extracted, const std::string& aside)
{
    auto b = shell_quote(bundle), x = shell_quote(extracted), a = shell_quote(aside);
    return "mv -f -- " + b + " " + a + " || exit 1; if mv -f -- " + x + " " + b + "; then rm -rf -- " + a +
           "; exit 0; fi; rm -rf -- " + b + "; mv -f -- " + a + " " + b + "; exit 1";
}

Result<> install_update(const BundleTarget& target, std::span<const uint8_t> archive, const Elevate& elevate,
                        const InstallOptions& options)
{
    TRY(check_release_bundle(target));
    const auto& bundle = target.bundle;
    // Working directories beside the bundle share its file system, so the swap is a rename. When the folder may
    // not be written, they go to the temp folder and the swap needs administrator rights anyway.
    auto parent = bundle.parent_path();
    bool writable = access(parent.c_str(), W_OK) == 0;
    bool denied = !writable && permission_denied(errno);
    std::error_code temp_error;
    auto base = writable ? parent : fs::temp_directory_path(temp_error);
    if (temp_error)
        return failure(os_error(temp_error.value()));

    WorkingDirectories work;
    work.backup = TRY(make_working_directory(base, "orvix_current_app"));
    work.extracted = TRY(make_working_directory(base, "orvix_updated_app"));
    // A folder made by mkdir gets these bits unless the archive sets its own.
    chmod(work.extracted->c_str(), 0755);
    TRY(extract_archive(archive, *work.extracted));
    // A tree the restart cannot start would leave the user with no running program after the next start.
    TRY(check_relaunch_program(target, *work.extracted));

    if (denied) {
        TRY(elevated_swap(bundle, *work.extracted, elevate));
    } else {
        bool swapped = false;
#ifdef RENAME_EXCHANGE
        if (options.atomic_exchange) {
            // One step: the bundle path never stands empty, and the old bundle ends up where the new one was.
            if (renameat2(AT_FDCWD, work.extracted->c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
                swapped = true;
            } else if (permission_denied(errno)) {
                TRY(elevated_swap(bundle, *work.extracted, elevate));
                swapped = true;
            } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != ENOENT) {
                return failure(os_error(errno));
            }
        }
#endif
        if (!swapped)
            TRY(two_step_swap(bundle, *work.extracted, *work.backup, elevate, options));
    }
    touch(bundle);
    return {};
}

} // namespace quorbel::updater
