// The previous bundle, kept beside the installed one after an update as the way back, and the one atomic
// exchange that goes back to it.
#pragma once

#include "base/Result.h"
#include "updater/install/Install.h"
#include "updater/install/Sha256.h"
#include "updater/install/Target.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorbel::updater {

// The kept bundle's name beside the bundle: ".QuorBel-previous-0.1.10" for the bundle "QuorBel" and the kept
// release 0.1.10; ".QuorBel-previous" when its version is not known or not fit for a file name. Hidden, so
// that a file manager or a launcher does not show it as a second QuorBel, and without a ".app" ending, so
// that a desktop does not register it as an application.
std::string kept_folder_name(const BundleTarget&, const std::optional<std::string>& version);

// The record of the two bundles, beside them in the bundle's folder: ".QuorBel-previous.record". Not in the
// copy's data folder: root installs a shared bundle, and that folder is the user's, who could then name any
// folder of theirs as the one to go back to (and the other users' copies would not know of it). Not inside
// the new bundle either, which must hold exactly its release (its release file's list, a delta's source). The
// bundle's folder may be written only by whoever may replace the bundle itself, so a record there is worth
// what the bundle is; it counts only when it is this user's or root's and nobody else may write it.
std::string kept_record_name(const BundleTarget&);

// The digest of a tree's list: every path below it (and the tree itself) with its type, mode, size, link
// target and the SHA-256 of each regular file, read without following a link or blocking. Anything but
// files, folders and links (a FIFO, a socket, a device) fails, with the path.
Result<Sha256> digest_tree(const std::filesystem::path& root);

// What the record says of the bundle that is kept, once it is taken for the kept one.
struct KeptRelease {
    std::filesystem::path folder;              // where it stands
    std::optional<std::string> version;        // its release
    std::optional<std::string> bundle_version; // the release at the bundle path
};

// The kept bundle, when the record is trusted (a small regular file of this user's or root's that nobody else
// may write) and names both the folder at the bundle path and a folder at a kept bundle's name, each by its
// device, inode and owner. Reads no file of the bundles (exchange_back checks their digest).
std::optional<KeptRelease> kept_release(const BundleTarget&);

// The steps of exchange_back, in order; tests end the process before each.
enum class BackStep {
    Check,    // the kept folder against its record: identity and digest
    Exchange, // the kept folder and the bundle swap places in one rename
    Flush,    // the bundle's folder to the disk
    Rename,   // the folder now kept gets the name of its release
};

// "check", "exchange", ...: how tests and logs name a step.
std::string_view back_step_name(BackStep);

struct ExchangeBackOptions {
    // Tests: as on a file system without RENAME_EXCHANGE.
    bool atomic_exchange = true;
    // Tests: runs before each step, where a test may end the process.
    std::function<void(BackStep)> before_step;
};

struct ExchangedBack {
    std::optional<std::string> version;      // now at the bundle path
    std::optional<std::string> from_version; // now kept
};

// Puts the kept bundle back at the bundle path in one atomic exchange (renameat2 RENAME_EXCHANGE) with the
// folder's installation lock held, and flushes the folder. It goes back only to the folder that was kept:
// the one recorded by device, inode and owner (a folder planted at its name, a link, another copy fail) whose
// files' digest is still the recorded one (a changed, added or removed file, a changed mode, a FIFO fail); a
// failure changes nothing and says why. The bundle that stood there becomes the kept one, under the same
// record (which names both in no order), so that a kill at any moment leaves one whole release at the bundle
// path and the other whole beside it, with a true record and nothing to repair. It stays until the next
// update, as any kept bundle: going forward again (a going back that the person did not mean, a trial cut
// short by the session's end) is the same call, made only by a caller that compares the versions
// (kept_release), and remove_kept_bundle drops it when the person chose so. Without RENAME_EXCHANGE it
// refuses: two renames would leave
// a moment without a bundle, and nothing would be there to start and put it back. A folder this user may not
// write fails with the system's EACCES, before anything is changed (the installation helper may go back with
// administrator rights).
Result<ExchangedBack> exchange_back(const BundleTarget&, const ExchangeBackOptions& = {});

// Removes the kept bundle and its record (the person chose to go back, and does not keep the version they
// left). Nothing to remove is no failure.
Result<> remove_kept_bundle(const BundleTarget&);

namespace install_detail {

// The installation's part, with the folder's lock held, once the new bundle stands at the bundle path and
// the old one at `old`: removes the kept bundle of the update before, records both, and moves the old one to
// its kept name. False when it could not be kept (a full disk, a FIFO in it): then the caller removes it as
// before, and the update stands without a way back.
bool keep_old_bundle(const BundleTarget&, const std::filesystem::path& old,
                     std::optional<uid_t> invoking_user, const std::function<void(InstallStep)>& step);

// The clean-up's part, with the folder's lock held: leaves the recorded kept bundle alone; removes any other
// folder at a kept bundle's name that is provably this application's (owned here, idle, holding its bundle),
// and a record that names no kept bundle any longer. What could not be removed is added to `staying`.
void settle_kept(const BundleTarget&, std::optional<uid_t> invoking_user, std::vector<Leftover>& staying);

} // namespace install_detail

} // namespace quorbel::updater
