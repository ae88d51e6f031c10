// The application bundle on disk: its two layouts (a plain folder with its marker file, or
// X.app/Contents/{MacOS,Info.plist,Resources}), its Info.plist, its marker, and the program a restart starts.
#pragma once

#include "base/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::bundle {

// The marker file that tools/release writes: the application's identifier on one line. At the bundle's top in
// the portable layout, in Contents/Resources in the Contents/MacOS layout.
inline constexpr std::string_view marker_name = ".bundle-identifier";

// Whether `folder` is named exactly MacOS and lies in a folder named exactly Contents.
bool is_contents_macos(const std::filesystem::path& folder);

// The folder an installation replaces: the ".app" two levels above a folder whose path contains
// "Contents/MacOS" anywhere (so ".../Contents/MacOSX" counts too), else the executable's own folder.
Result<std::filesystem::path> bundle_path_of(const std::string& executable);

// What the updater and a restart read from an Info.plist.
struct InfoPlist {
    std::optional<std::string> executable; // CFBundleExecutable
    std::optional<std::string> identifier; // CFBundleIdentifier
};

// An Info.plist, XML or binary. Never read through a link nor beyond 1 MiB: none for anything that is not a
// small regular file holding a dictionary.
std::optional<InfoPlist> read_info_plist(const std::filesystem::path&);

// The program a relaunch starts: inside a Contents/MacOS folder, the one that Contents/Info.plist names under
// CFBundleExecutable; otherwise the executable itself.
std::string relaunch_program(const std::string& executable);

// Whether the marker file `marker` names `identifier` (trailing line breaks and spaces aside).
bool marker_names(const std::filesystem::path& marker, std::string_view identifier);

// Whether `folder` holds a Contents/MacOS-layout bundle of `identifier`: by Info.plist's CFBundleIdentifier
// or by the marker in Contents/Resources.
bool contents_bundle_named(const std::filesystem::path& folder, std::string_view identifier);

// Whether `folder` holds a bundle (of either layout) marked with `identifier`.
bool holds_marked_bundle(const std::filesystem::path& folder, std::string_view identifier);

} // namespace quorbel::bundle
