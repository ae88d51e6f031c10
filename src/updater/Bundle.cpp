/*
 * Decides whether a folder is a release bundle of a given identifier, and whether a new version's
 * tree holds the program a restart would start. A bundle is known by a marker file or by the
 * CFBundleIdentifier in its Info.plist. Both go through one size-limited reader, and a file that
 * cannot be read or parsed counts as no match. The checks keep no state between calls and only
 * read the disk.
 */
#include "updater/Bundle.h"

#include "services/Process.h"

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

// A small regular file's bytes; none for anything else (a folder, a link to a device, a huge file).
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer. The type and size are then taken from the descriptor, so
    // they belong to the file actually opened.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    std::optional<std::string> data;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        // A short read or an error gives none, never partial data; an empty file gives an empty
        // string.
        if (read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
            data = std::move(bytes);
    }
    close(fd);
    return data;
}

bool marker_names(const fs::path& marker, std::string_view identifier) {
    auto text = read_small_file(marker, 4096);
    if (!text)
        return false;
    std::string_view line(*text);
    // Only the end is trimmed: "a.b\r\n" matches a.b, " a.b" does not.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    // Without the first test, an empty identifier would match a blank marker.
    return !identifier.empty() && line == identifier;
}

bool info_plist_names(const fs::path& info, std::string_view identifier) {
    auto data = read_small_file(info, 1 << 20);
    if (!data)
        return false;
    // Stays null when the data does not parse, which is how failure is noticed.
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (!root)
        return false;
    bool names = false;
    if (plist_get_node_type(root) == PLIST_DICT) {
        // The node belongs to root and must not be freed by itself; the string taken from it below
        // is a copy, released with free.
        plist_t node = plist_dict_get_item(root, "CFBundleIdentifier");
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            names = value && !identifier.empty() && identifier == value;
            std::free(value);
        }
    }
    plist_free(root);
    return names;
}

bool contents_bundle_named(const fs::path& folder, std::string_view identifier) {
    return info_plist_names(folder / "Contents/Info.plist", identifier) ||
           marker_names(folder / "Contents/Resources" / bundle_marker_name, identifier);
}

} // namespace

// True for bundle /A/X.app with executable /A/X.app/Contents/MacOS/x. The paths are compared as
// text, without touching the disk.
bool is_contents_layout(const BundleTarget& target) {
    auto macos = target.executable.parent_path();
    auto contents = macos.parent_path();
    return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
           contents.parent_path() == target.bundle;
}

bool holds_marked_bundle(const fs::path& folder, std::string_view identifier) {
    return marker_names(folder / bundle_marker_name, identifier) || contents_bundle_named(folder, identifier);
}

// The executable's place selects which evidence counts: in the Contents layout, a marker directly
// in the bundle folder is not enough.
Result<> check_release_bundle(const BundleTarget& target) {
    bool ours = false;
    // The root or a path without a last name is never a bundle, whatever it holds.
    if (target.bundle.has_filename() && target.bundle.has_parent_path() &&
        target.bundle != target.bundle.root_path())
        ours = is_contents_layout(target)
                   ? contents_bundle_named(target.bundle, target.identifier)
                   : marker_names(target.bundle / bundle_marker_name, target.identifier);
    if (!ours)
        return failure(target.app_name +
                       " is not installed from a release bundle, so it cannot replace itself: " +
                       target.bundle.string() + " is not a bundle of " + target.identifier +
                       ". Nothing was changed; install a release bundle to get updates.");
    return {};
}

Result<> check_relaunch_program(const BundleTarget& target, const fs::path& tree) {
    // With bundle /opt/q, executable /opt/q/bin/q and tree /tmp/n, this is bin/q, looked up as
    // /tmp/n/bin/q.
    auto relative = target.executable.lexically_relative(target.bundle);
    auto program = fs::path(relaunch_program((tree / relative).string())).lexically_normal();
    auto inside = program.lexically_relative(tree);
    auto shown = inside.empty() ? program.string() : inside.string();
    // The path is normalised first, so one that climbs out of the tree starts with "..". The empty
    // test must precede the dereference of begin().
    if (inside.empty() || *inside.begin() == "..")
        return failure("The update cannot be installed: the program a restart would start, `" +
                       program.string() + "`, lies outside the new version. Nothing was changed.");
    struct stat st;
    if (stat(program.c_str(), &st) != 0)
        return failure("The update cannot be installed: the program a restart would start, `" + shown +
                       "`, is missing from the new version. Nothing was changed.");
    // The mode bits say that someone may run the file; access asks whether this user may.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || access(program.c_str(), X_OK) != 0)
        return failure("The update cannot be installed: the program a restart would start, `" + shown +
                       "`, is not an executable file in the new version. Nothing was changed.");
    return {};
}

} // namespace quorbel::updater
