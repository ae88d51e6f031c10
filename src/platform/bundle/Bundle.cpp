// The bundle's layouts, Info.plist and marker, read without following links.
#include "platform/bundle/Bundle.h"

#include "base/Fd.h"

#include <cstdlib>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t info_plist_limit = 1 << 20;
constexpr std::size_t marker_limit = 4096;

// A small regular file's bytes; none for anything else (a folder, a link to a device, a huge file).
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (read(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    return bytes;
}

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
        info =
            InfoPlist{string_member(root, "CFBundleExecutable"), string_member(root, "CFBundleIdentifier")};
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
