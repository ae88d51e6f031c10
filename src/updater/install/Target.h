// What an installation may replace: only a folder that is a release bundle of this application, recognised by
// its marker (or, in the Contents/MacOS layout, by Info.plist's CFBundleIdentifier; see platform/bundle).
#pragma once

#include "base/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The running program's bundle as an installation sees it.
struct BundleTarget {
    std::filesystem::path bundle;     // the folder the update replaces
    std::filesystem::path executable; // the running program, inside `bundle`
    std::string identifier;           // the application's identifier, e.g. app.quorbel.desktop
    std::string app_name;             // for texts
};

// Which installation stands at the bundle path: the folder itself (its device and inode, which every swap
// changes) and the release its release file names (which a release unpacked over it in place changes).
struct InstalledRelease {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::optional<std::string> version;
    bool operator==(const InstalledRelease&) const = default;
};

// None when no folder stands at the bundle path.
std::optional<InstalledRelease> installed_release(const BundleTarget&);

// The target of the program `executable`: its bundle path by the bundle's rule (bundle_path_of).
Result<BundleTarget> bundle_target_of(const std::string& executable, std::string identifier,
                                      std::string app_name);

// Whether the executable sits in a Contents/MacOS folder directly below the bundle.
bool is_contents_layout(const BundleTarget&);

// Succeeds only when `target.bundle` is a release bundle of this application; otherwise a text that says the
// program is not installed from a release bundle. Touches nothing.
Result<> check_release_bundle(const BundleTarget&);

// An update replaces the whole bundle folder, so it may hold only what a release put there: succeeds only
// when every path in it is listed in its release file (platform/bundle), or, for a bundle from before that
// file, is one that earlier releases made or that `new_tree` (the unpacked new version's paths) holds, or, in
// the Contents/MacOS layout of a bundle whose Info.plist names this application, lies in its Contents folder.
// Without a release file and without `new_tree`, the check waits for the unpacked tree and succeeds.
// Otherwise a text that names the paths that are not part of the application and what the user can do.
// Touches nothing.
Result<> check_only_application_files(const BundleTarget&,
                                      const std::vector<std::string>* new_tree = nullptr);

// The unpacked `tree` must be the release that was offered: its release file names this application, the
// offered version and the offered platform key. In the Contents/MacOS layout a bundle without a release file
// (made by another bundler) says so in Contents/Info.plist: CFBundleIdentifier is this application's,
// CFBundleShortVersionString the offered version (leading "v"s aside, equal in the updater's order, build
// metadata included), and the program CFBundleExecutable names in Contents/MacOS is an ELF file built for the
// processor the platform key names.
Result<> check_offered_release(const BundleTarget&, const std::filesystem::path& tree,
                               std::string_view version, std::string_view platform_key);

// The program a restart would start once `tree` stands at the bundle path, by the relaunch rule; it must be
// an executable file inside the new tree.
Result<> check_relaunch_program(const BundleTarget&, const std::filesystem::path& tree);

} // namespace quorbel::updater
