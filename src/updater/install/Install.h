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
#include <vector>

namespace quorbel::updater {

// Runs the installation helper (Helper.h) with administrator rights and waits for it: argv[0] is its path in
// the installed bundle, each element one argument.
using Elevate = std::function<Result<>(const std::vector<std::string>& argv)>;

// The file-system steps of an installation without administrator rights, in order.
enum class InstallStep {
    CreateWorkingFolder, // beside the bundle, on its file system
    Unpack,              // the archive into the working folder
    Flush,               // every file and folder of the new tree to the disk
    Exchange,            // the new tree and the bundle swap places in one rename
    MoveAside,           // two-step swap: the bundle into a second working folder
    MoveIn,              // two-step swap: the new tree to the bundle path
    PersistSwap,         // the bundle's folder to the disk
    RemovePrevious,      // the bundle kept at the update before (Kept.h)
    RecordKept,          // both bundles' identity and digest, beside them
    Keep,                // the old bundle to its kept name
    RemoveOld,           // what is left in the working folders (the old bundle, when it could not be kept)
};

// "create-working-folder", "unpack", ...: how tests and logs name a step.
std::string_view install_step_name(InstallStep);

struct InstallOptions {
    // Tests turn the atomic exchange off to reach the two-step swap (file systems without RENAME_EXCHANGE).
    bool atomic_exchange = true;
    // Tests: runs before each step, where a test may end the process.
    std::function<void(InstallStep)> before_step;
};

// Takes only an archive whose signature has verified (verify/Verified.h). Replaces only a release bundle of
// this application that holds only its own files (check_release_bundle, check_only_application_files), and
// fails before touching anything otherwise. The archive is unpacked into a working folder beside the bundle,
// checked (check_relaunch_program, check_offered_release, and check_only_application_files against the new
// tree for a bundle without a release file), flushed, and swapped in by one rename; the old bundle is then
// kept beside the new one as the way back, in place of the one an update before kept (see Kept.h), or,
// when it cannot be kept, removed (a failed removal is reported on standard error and left to
// clean_interrupted_installs).
// When the bundle's folder may not be written, the archive is unpacked and checked in the system temp folder
// (a bad archive fails there as it would beside the bundle, before any rights are asked for), and `elevate`
// runs the installed bundle's helper on the archive's file, which makes the same installation as root (see
// install_update_as_root). Installations of bundles in one folder run one at a time.
Result<> install_update(const BundleTarget&, const VerifiedArchive&, const Elevate& elevate,
                        const InstallOptions& = {});

// Whether an installation may ask for administrator rights: not when no program can ask for them, and not as
// the application quits, when nobody is there to give them.
enum class Elevation { MayAsk, Never };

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
Result<> check_can_install(const BundleTarget&, std::optional<uint64_t> unpacked_size, Elevation);

// A working folder that the clean-up at start could not remove (an old bundle that root unpacked in this
// user's folder), and why.
struct Leftover {
    std::filesystem::path folder;
    ino_t inode = 0; // a folder made again at the same path is another leftover
    int error = 0;   // why it stays: the removal's errno
};

// At start: removes the working folders that an interrupted installation left beside the bundle or in the
// temp folder, and old bundles whose removal failed: only this user's (beside the bundle, also those in a
// folder of this user's), only those no running installation has locked, and only those holding a bundle of
// this application (beside the bundle also empty ones). Read-only folders of this user's are made writable to
// remove them, and no removal follows a link; a leftover that still cannot be removed is reported on standard
// error and returned, so that the person can be told. If the bundle path stands empty because the two-step
// swap was interrupted between its renames, the old bundle is put back first (a failure there leaves the only
// copy, which is never returned). Root-owned leftovers of an interrupted helper are removed by the next one.
// The recorded kept bundle is no leftover; a folder at a kept bundle's name that no record keeps is one, and
// goes by the same rules.
std::vector<Leftover> clean_interrupted_installs(const BundleTarget&);

// The installation helper's half, as root (Helper.h checks the request first): the same installation, in the
// bundle's folder, with the folder's lock held; it first removes what interrupted installations left there
// (root's, and `invoking_user`'s; it puts back only an old bundle in a folder of root's own), and gives the
// new tree the old bundle's owner and group before it is flushed and swapped in.
Result<> install_update_as_root(const BundleTarget&, const VerifiedArchive&,
                                std::optional<uid_t> invoking_user, const InstallOptions& = {});
Result<> install_delta_as_root(const BundleTarget&, const VerifiedDelta&, std::optional<uid_t> invoking_user,
                               const InstallOptions& = {});

} // namespace quorbel::updater
