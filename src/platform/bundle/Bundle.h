// The application bundle on disk: its two layouts (a plain folder with its marker file, or
// X.app/Contents/{MacOS,Info.plist,Resources}), its Info.plist, its marker, and the program a restart starts.
#pragma once

#include "base/Result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::bundle {

// The marker file that tools/release writes: the application's identifier on one line. At the bundle's top in
// the portable layout, in Contents/Resources in the Contents/MacOS layout.
inline constexpr std::string_view marker_name = ".bundle-identifier";

// The release file that tools/release writes beside the marker: which release the bundle is and every path it
// holds, relative to the bundle, one item a line: "identifier ID", "version V", "platform KEY", then "path P"
// for each file, folder and link. Lines of other kinds are ignored. The marker itself stays one line, as
// releases before this file read it.
inline constexpr std::string_view release_file_name = ".bundle-release";

struct ReleaseFile {
    std::string identifier;
    std::string version;
    std::string platform;
    std::vector<std::string> paths;
};

// The release file at `path`; none when there is no readable small regular file there.
std::optional<ReleaseFile> read_release_file(const std::filesystem::path& path);

// Where the marker and the release file lie in a bundle: its top, or Contents/Resources in the
// Contents/MacOS layout.
std::filesystem::path marker_folder(const std::filesystem::path& bundle, bool contents_layout);

// The paths that releases made before the release file existed put into a bundle whose program is
// `program` (for the Contents/MacOS layout, relative to Contents/MacOS).
std::vector<std::string> earlier_release_paths(bool contents_layout, std::string_view identifier,
                                               std::string_view program);

// The paths below `folder` (relative, never through a link) that `known` does not accept, sorted; a folder
// that is not known counts as one path, with a trailing "/", and is not looked into.
std::vector<std::string> unknown_paths(const std::filesystem::path& folder,
                                       const std::function<bool(const std::string&)>& known);

// Every path below `folder`, relative, never through a link.
std::vector<std::string> all_paths(const std::filesystem::path& folder);

// Whether `folder` is named exactly MacOS and lies in a folder named exactly Contents.
bool is_contents_macos(const std::filesystem::path& folder);

// The folder an installation replaces: the ".app" two levels above a folder whose path contains
// "Contents/MacOS" anywhere (so ".../Contents/MacOSX" counts too), else the executable's own folder.
Result<std::filesystem::path> bundle_path_of(const std::string& executable);

// What the updater and a restart read from an Info.plist.
struct InfoPlist {
    std::optional<std::string> executable; // CFBundleExecutable
    std::optional<std::string> identifier; // CFBundleIdentifier
    std::optional<std::string> version;    // CFBundleShortVersionString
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
