// Installing a verified update archive over the application bundle, so that a kill or a power loss at any
// moment leaves the complete old or the complete new bundle at the bundle path.
#pragma once

#include "base/Result.h"
#include "updater/install/Target.h"
#include "updater/verify/Verified.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quorbel::updater {

// Runs a shell command with administrator rights and waits for it.
using Elevate = std::function<Result<>(const std::string& shell_command)>;

// The file-system steps of an installation without administrator rights, in order.
enum class InstallStep {
    CreateWorkingFolder, // beside the bundle, on its file system
    Unpack,              // the archive into the working folder
    Flush,               // every file and folder of the new tree to the disk
    Exchange,            // the new tree and the bundle swap places in one rename
    MoveAside,           // two-step swap: the bundle into a second working folder
    MoveIn,              // two-step swap: the new tree to the bundle path
    PersistSwap,         // the bundle's folder to the disk
    RemoveOld,           // the old bundle, now in a working folder
};

struct InstallOptions {
    // Tests turn the atomic exchange off to reach the two-step swap (file systems without RENAME_EXCHANGE).
    bool atomic_exchange = true;
    // Tests: runs before each step, where a test may end the process.
    std::function<void(InstallStep)> before_step;
    // Tests: a shell snippet that the privileged command runs before its step N (1 to 8, see
    // elevated_install_command).
    std::function<std::string(int step)> elevated_step_hook;
};

// Takes only an archive whose signature has verified (verify/Verified.h). Replaces only a release bundle of
// this application that holds only its own files (check_release_bundle, check_only_application_files), and
// fails before touching anything otherwise. The archive is unpacked into a working folder beside the bundle,
// checked (check_relaunch_program, check_offered_release, and check_only_application_files against the new
// tree for a bundle without a release file), flushed, and swapped in by one rename; the old bundle is removed
// only after that (a failed removal is reported on standard error and left to clean_interrupted_installs).
// When the bundle's folder may not be written, the archive is unpacked in the system temp folder and
// `elevate` runs elevated_install_command. Installations of bundles in one folder run one at a time.
Result<> install_update(const BundleTarget&, const VerifiedArchive&, const Elevate& elevate,
                        const InstallOptions& = {});

// Builds the new bundle from the installed one and the delta (apply_delta) in the working folder, then
// checks, flushes and swaps it in exactly as install_update does an unpacked archive. The delta's list must
// name this application and the releases its signature named.
Result<> install_delta(const BundleTarget&, const VerifiedDelta&, const Elevate& elevate,
                       const InstallOptions& = {});

// The checks an installation makes before it touches anything, and more, made before the archive is fetched:
// a release bundle of this application holding only its own files (check_release_bundle,
// check_only_application_files), on a file system that is not read-only, in a folder that may be written or
// with administrator rights to be asked for, and, when the manifest gives the unpacked size, that much free
// space there.
Result<> check_can_install(const BundleTarget&, std::optional<uint64_t> unpacked_size, bool can_elevate);

// At start: removes the working folders that an interrupted installation left beside the bundle or in the
// temp folder, and old bundles whose removal failed: only this user's (beside the bundle, also those in a
// folder of this user's), only those no running installation has locked, and only those holding a bundle of
// this application (beside the bundle also empty ones). Read-only folders of this user's are made writable to
// remove them; a leftover that still cannot be removed is reported on standard error. If the bundle path
// stands empty because the two-step swap was interrupted between its renames, the old bundle is put back
// first. Root-owned leftovers of an interrupted privileged command are removed by the next privileged
// command.
void clean_interrupted_installs(const BundleTarget&);

// Single-quotes `text` for /bin/sh so that every character is taken literally.
std::string shell_quote(std::string_view text);

struct ElevatedInstall {
    std::string bundle;    // replaced
    std::string extracted; // the unpacked, checked new tree (in the temp folder, owned by the user)
    std::string working;   // a fresh folder name beside the bundle, on its file system
    uid_t owner = 0;       // the old bundle's owner and group, which the new one gets
    gid_t group = 0;
    bool exchange = true; // try the atomic exchange before two renames
    std::function<std::string(int step)> step_hook;
    std::string identifier; // the application's: step 1 removes only leftovers that hold its bundle
    uid_t user = 0;         // the invoking user: step 1 removes only root's leftovers and this user's
};

// The privileged command: (1) removes working folders of earlier interrupted runs beside the bundle (only
// root's and the invoking user's, only those no installation has locked, and only empty ones or those holding
// a bundle of the application; it puts the old bundle back first if the bundle path stands empty), (2)
// creates `working` (mode 0700), (3) copies the new tree into it, (4) gives it the old bundle's owner, (5)
// flushes it, (6) exchanges it with the bundle (else: moves the bundle aside and, (7), the new tree in, `mv
// -T`, putting the old one back when that fails), (8) flushes and removes the old bundle. Paths are quoted so
// that every character of them is taken literally.
std::string elevated_install_command(const ElevatedInstall&);

} // namespace quorbel::updater
