// The bundle's layouts, Info.plist and marker, read without following links or blocking (base/RegularFile).
#include "platform/bundle/Bundle.h"

#include "base/RegularFile.h"

#include <algorithm>
#include <cstdlib>
#include <plist/plist.h>

namespace quorbel::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t info_plist_limit = 1 << 20;
constexpr std::size_t marker_limit = 4096;
// A release file lists every path of the bundle; a few thousand paths take a few hundred kilobytes.
constexpr std::size_t release_file_limit = 8 << 20;

std::optional<std::string> string_member(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value)
        return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

} // namespace

bool is_contents_macos(const fs::path& folder) {
    return folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents";
}

Result<fs::path> bundle_path_of(const std::string& executable) {
    fs::path exe(executable);
    if (!exe.has_relative_path() || !exe.has_parent_path() || exe.parent_path() == exe)
        return failure("Failed to determine updater package extract path.");
    auto folder = exe.parent_path();
    if (folder.string().find("Contents/MacOS") != std::string::npos) {
        auto contents = folder.parent_path();
        if (contents == folder || !contents.has_parent_path() || contents.parent_path() == contents)
            return failure("Failed to determine updater package extract path.");
        return contents.parent_path();
    }
    return folder;
}

std::optional<InfoPlist> read_info_plist(const fs::path& path) {
    auto data = read_small_file(path, info_plist_limit);
    if (!data)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<InfoPlist> info;
    if (plist_get_node_type(root) == PLIST_DICT)
        info = InfoPlist{string_member(root, "CFBundleExecutable"), string_member(root, "CFBundleIdentifier"),
                         string_member(root, "CFBundleShortVersionString")};
    plist_free(root);
    return info;
}

std::string relaunch_program(const std::string& executable) {
    fs::path path(executable);
    auto macos = path.parent_path();
    if (is_contents_macos(macos)) {
        auto info = read_info_plist(macos.parent_path() / "Info.plist");
        if (info && info->executable)
            return (macos / *info->executable).string();
    }
    return executable;
}

std::optional<ReleaseFile> read_release_file(const fs::path& path) {
    auto text = read_small_file(path, release_file_limit);
    if (!text)
        return std::nullopt;
    ReleaseFile release;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        auto kind = line.substr(0, space);
        std::string value(line.substr(space + 1));
        if (kind == "identifier")
            release.identifier = std::move(value);
        else if (kind == "version")
            release.version = std::move(value);
        else if (kind == "platform")
            release.platform = std::move(value);
        else if (kind == "path")
            release.paths.push_back(std::move(value));
    }
    return release;
}

fs::path marker_folder(const fs::path& bundle, bool contents_layout) {
    return contents_layout ? bundle / "Contents/Resources" : bundle;
}

std::vector<std::string> earlier_release_paths(bool contents_layout, std::string_view identifier,
                                               std::string_view program) {
    // What tools/release put into a bundle before it wrote the release file: the marker, the program, the
    // Desktop Entry, the icons and the script that installs both.
    std::string id(identifier);
    std::vector<std::string> resources = {std::string(marker_name), id + ".desktop", "install-desktop-entry",
                                          "icons", "icons/hicolor"};
    for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
        auto folder = "icons/hicolor/" + std::string(size);
        resources.insert(resources.end(), {folder, folder + "/apps", folder + "/apps/" + id + ".png"});
    }
    resources.insert(resources.end(), {"icons/hicolor/scalable", "icons/hicolor/scalable/apps",
                                       "icons/hicolor/scalable/apps/" + id + ".svg"});
    if (!contents_layout) {
        resources.emplace_back(program);
        return resources;
    }
    std::vector<std::string> paths = {"Contents", "Contents/Info.plist", "Contents/MacOS",
                                      "Contents/MacOS/" + std::string(program), "Contents/Resources"};
    for (const auto& path : resources)
        paths.push_back("Contents/Resources/" + path);
    return paths;
}

namespace {

// Walks `folder` without following links; `visit` gets each relative path and whether it is a folder, and
// answers whether to look into that folder.
void walk(const fs::path& folder, const std::function<bool(const std::string&, bool folder)>& visit) {
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        auto relative = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        for (fs::directory_iterator it(relative.empty() ? folder : folder / relative, error), end;
             !error && it != end; it.increment(error)) {
            auto path = relative.empty() ? it->path().filename().string()
                                         : relative + "/" + it->path().filename().string();
            bool is_folder = it->symlink_status(error).type() == fs::file_type::directory;
            if (visit(path, is_folder) && is_folder)
                pending.push_back(std::move(path));
        }
    }
}

} // namespace

std::vector<std::string> unknown_paths(const fs::path& folder,
                                       const std::function<bool(const std::string&)>& known) {
    std::vector<std::string> unknown;
    walk(folder, [&](const std::string& path, bool is_folder) {
        if (known(path))
            return true;
        unknown.push_back(is_folder ? path + "/" : path);
        return false;
    });
    std::sort(unknown.begin(), unknown.end());
    return unknown;
}

std::vector<std::string> all_paths(const fs::path& folder) {
    std::vector<std::string> paths;
    walk(folder, [&](const std::string& path, bool) {
        paths.push_back(path);
        return true;
    });
    return paths;
}

bool marker_names(const fs::path& marker, std::string_view identifier) {
    auto text = read_small_file(marker, marker_limit);
    if (!text)
        return false;
    std::string_view line(*text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    return !identifier.empty() && line == identifier;
}

bool contents_bundle_named(const fs::path& folder, std::string_view identifier) {
    auto info = read_info_plist(folder / "Contents/Info.plist");
    if (info && info->identifier && !identifier.empty() && *info->identifier == identifier)
        return true;
    return marker_names(folder / "Contents/Resources" / marker_name, identifier);
}

bool holds_marked_bundle(const fs::path& folder, std::string_view identifier) {
    return marker_names(folder / marker_name, identifier) || contents_bundle_named(folder, identifier);
}

} // namespace quorbel::bundle
