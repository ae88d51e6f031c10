// What an installation may replace: only a folder that is a release bundle of this application, recognised by
// its marker (or, in the Contents/MacOS layout, by Info.plist's CFBundleIdentifier; see platform/bundle).
#pragma once

#include "base/Result.h"

#include <filesystem>
#include <string>

namespace quorbel::updater {

// The running program's bundle as an installation sees it.
struct BundleTarget {
    std::filesystem::path bundle;     // the folder the update replaces
    std::filesystem::path executable; // the running program, inside `bundle`
    std::string identifier;           // the application's identifier, e.g. app.quorbel.desktop
    std::string app_name;             // for texts
};

// The target of the program `executable`: its bundle path by the bundle's rule (bundle_path_of).
Result<BundleTarget> bundle_target_of(const std::string& executable, std::string identifier,
                                      std::string app_name);

// Whether the executable sits in a Contents/MacOS folder directly below the bundle.
bool is_contents_layout(const BundleTarget&);

// Succeeds only when `target.bundle` is a release bundle of this application; otherwise a text that says the
// program is not installed from a release bundle. Touches nothing.
Result<> check_release_bundle(const BundleTarget&);

// The program a restart would start once `tree` stands at the bundle path, by the relaunch rule; it must be
// an executable file inside the new tree.
Result<> check_relaunch_program(const BundleTarget&, const std::filesystem::path& tree);

} // namespace quorbel::updater
