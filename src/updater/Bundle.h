// What an installation may replace: only a folder that is a release bundle of this application, recognised by
// the marker that tools/release writes (or, in the Contents/MacOS layout, by Info.plist's
// CFBundleIdentifier).
#pragma once

#include "base/Result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorbel::updater {

// The marker file: the application's identifier on one line. At the bundle's top in the portable layout, in
// Contents/Resources in the Contents/MacOS layout.
inline constexpr std::string_view bundle_marker_name = ".bundle-identifier";

// The running program's bundle as an installation sees it.
struct BundleTarget {
    std::filesystem::path bundle;     // the folder the update replaces
    std::filesystem::path executable; // the running program, inside `bundle`
    std::string identifier;           // the application's identifier, e.g. app.quorbel.desktop
    std::string app_name;             // for texts
};

// Whether the executable sits in a Contents/MacOS folder directly below the bundle.
bool is_contents_layout(const BundleTarget&);

// Succeeds only when `target.bundle` is a release bundle of this application; otherwise a text that says the
// program is not installed from a release bundle. Touches nothing.
Result<> check_release_bundle(const BundleTarget&);

// Whether `folder` holds a bundle (of either layout) marked with `identifier`.
bool holds_marked_bundle(const std::filesystem::path& folder, std::string_view identifier);

// The program a restart would start once `tree` stands at the bundle path, by the relaunch rule; it must be
// an executable file inside the new tree.
Result<> check_relaunch_program(const BundleTarget&, const std::filesystem::path& tree);

} // namespace quorbel::updater
