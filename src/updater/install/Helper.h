// The installation helper (quorbel-install): the privileged half of an installation into a folder that the
// user may not write, started by the elevation program with an argument vector. It runs as root, so it takes
// nothing on trust from its caller: the bundle comes from its own location, the bytes are read from the file,
// copied into its own memory (or, for signatures of the digest, into an unnamed file of its own) and verified
// there with the keys compiled into it.
#pragma once

#include "base/Result.h"
#include "updater/install/Install.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorbel::updater {

// The helper's file name, beside the application's program in the bundle.
inline constexpr std::string_view helper_name = "quorbel-install";

// What an installation asks the helper to do, as its argument vector carries it:
//   quorbel-install --archive FILE --version VERSION --platform KEY --signature BASE64...
//   quorbel-install --delta FILE --from VERSION --version VERSION --platform KEY --signature BASE64...
// (--signature once for each of the manifest's signatures; every other option exactly once), and what going
// back asks of it, the exchange with the kept previous bundle alone:
//   quorbel-install --go-back BUNDLE
struct HelperRequest {
    enum class Kind { Archive, Delta, GoBack };
    Kind kind = Kind::Archive;
    std::string file; // the archive or the delta file, as the user's installation wrote it; going back, the
                      // bundle path, which must be the helper's own bundle
    std::string version;      // the offered release
    std::string platform;     // and its platform key
    std::string from_version; // deltas: the installed release they apply to
    std::vector<std::string> signatures;
};

// The argument vector that runs the helper at `helper` on `request`.
std::vector<std::string> helper_argv(const std::filesystem::path& helper, const HelperRequest& request);

// The request in a helper's argument vector (argv[0] is the helper's own name and not read); anything else
// than the forms above is refused.
Result<HelperRequest> parse_helper_argv(const std::vector<std::string>& argv);

// What the helper was built with: the configuration compiled into it.
struct HelperConfig {
    std::string app_name;
    std::string identifier;
    std::string version;                      // its own release
    std::string program;                      // the application's program beside it (e.g. quorbel)
    std::vector<std::string> trusted_pubkeys; // base64 of minisign public-key files
};

// The helper's one entry point. It refuses unless it runs as root from a root-owned bundle of this
// application (its own folder by the bundle rule, from /proc/self/exe) that lies in a folder only root may
// write, and only for an offered release newer than its own (a delta only from its own). It opens the file
// without following a link, takes it only when it is a regular file of the invoking user (PKEXEC_UID or
// SUDO_UID, as the elevation program sets it) or root's, copies it into its own memory (signatures of the
// digest: into an unnamed file in the bundle's folder, which only root may write, hashed as it is written)
// and verifies that copy against the request's signatures with its own trusted keys, before
// install_update_as_root or install_delta_as_root makes the installation. Succeeds only when the new bundle
// stands. Going back, after the same checks of its own bundle, it takes only that bundle (a request that
// names another is refused) and makes exchange_back as root, which trusts only root's record and the folder
// that record kept, with its digest; it removes nothing.
Result<> run_helper(const HelperConfig&, const HelperRequest&, const InstallOptions& = {});

} // namespace quorbel::updater
