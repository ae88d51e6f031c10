// The bundle an installation replaces, and the program its new version must hold.
#include "updater/install/Target.h"

#include "platform/bundle/Bundle.h"

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

Result<BundleTarget> bundle_target_of(const std::string& executable, std::string identifier,
                                      std::string app_name) {
    auto path = TRY(bundle::bundle_path_of(executable));
    return BundleTarget{std::move(path), executable, std::move(identifier), std::move(app_name)};
}

std::optional<InstalledRelease> installed_release(const BundleTarget& target) {
    struct stat st;
    if (lstat(target.bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    InstalledRelease installed{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               std::nullopt};
    auto release = bundle::read_release_file(
        bundle::marker_folder(target.bundle, is_contents_layout(target)) / bundle::release_file_name);
    if (release)
        installed.version = release->version;
    return installed;
}

bool is_contents_layout(const BundleTarget& target) {
    auto macos = target.executable.parent_path();
    return bundle::is_contents_macos(macos) && macos.parent_path().parent_path() == target.bundle;
}

Result<> check_release_bundle(const BundleTarget& target) {
    bool ours = false;
    // The root or a path without a last name is never a bundle, whatever it holds.
    if (target.bundle.has_filename() && target.bundle.has_parent_path() &&
        target.bundle != target.bundle.root_path())
        ours = is_contents_layout(target)
                   ? bundle::contents_bundle_named(target.bundle, target.identifier)
                   : bundle::marker_names(target.bundle / bundle::marker_name, target.identifier);
    if (!ours)
        return failure(target.app_name +
                       " is not installed from a release bundle, so it cannot replace itself: " +
                       target.bundle.string() + " is not a bundle of " + target.identifier +
                       ". Nothing was changed; install a release bundle to get updates.");
    return {};
}

namespace {

constexpr std::size_t paths_shown = 5;

// "`a`, `b` and 3 more".
std::string some_of(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < paths_shown; ++i) {
        if (i > 0)
            text += i + 1 == paths.size() ? " and " : ", ";
        text += "`" + paths[i] + "`";
    }
    if (paths.size() > paths_shown)
        text += " and " + std::to_string(paths.size() - paths_shown) + " more";
    return text;
}

} // namespace

Result<> check_only_application_files(const BundleTarget& target, const std::vector<std::string>* new_tree) {
    bool contents = is_contents_layout(target);
    auto release =
        bundle::read_release_file(bundle::marker_folder(target.bundle, contents) / bundle::release_file_name);
    std::set<std::string> known;
    if (release) {
        known.insert(release->paths.begin(), release->paths.end());
    } else {
        if (!new_tree)
            return {};
        auto earlier =
            bundle::earlier_release_paths(contents, target.identifier, target.executable.filename().string());
        known.insert(earlier.begin(), earlier.end());
        known.insert(new_tree->begin(), new_tree->end());
    }
    auto unknown =
        bundle::unknown_paths(target.bundle, [&](const std::string& path) { return known.contains(path); });
    if (unknown.empty())
        return {};
    auto folder = target.bundle.string();
    return failure(
        target.app_name + " cannot replace itself: " + folder + " holds " +
        (unknown.size() == 1 ? "a file that is" : std::to_string(unknown.size()) + " files that are") +
        " not part of " + target.app_name + ": " + some_of(unknown) +
        ". An update replaces the whole folder, so nothing was changed. To get updates, move " +
        (unknown.size() == 1 ? "it" : "them") + " out of " + folder + ", or reinstall " + target.app_name +
        " into a folder of its own.");
}

Result<> check_offered_release(const BundleTarget& target, const fs::path& tree, std::string_view version,
                               std::string_view platform_key) {
    auto release = bundle::read_release_file(bundle::marker_folder(tree, is_contents_layout(target)) /
                                             bundle::release_file_name);
    if (!release)
        return failure(
            "The update cannot be installed: the new version does not say which release it is (its "
            "bundle has no " +
            std::string(bundle::release_file_name) + "). Nothing was changed.");
    if (release->identifier == target.identifier && release->version == version &&
        release->platform == platform_key)
        return {};
    auto shown = [](const std::string& value) { return value.empty() ? std::string("?") : value; };
    return failure("The update cannot be installed: the new version is " + shown(release->identifier) + " " +
                   shown(release->version) + " for " + shown(release->platform) +
                   ", but the server offers it as " + target.identifier + " " + std::string(version) +
                   " for " + std::string(platform_key) + ". Nothing was changed.");
}

Result<> check_relaunch_program(const BundleTarget& target, const fs::path& tree) {
    auto relative = target.executable.lexically_relative(target.bundle);
    auto program = fs::path(bundle::relaunch_program((tree / relative).string())).lexically_normal();
    auto inside = program.lexically_relative(tree);
    auto shown = inside.empty() ? program.string() : inside.string();
    if (inside.empty() || *inside.begin() == "..")
        return failure("The update cannot be installed: the program a restart would start, `" +
                       program.string() + "`, lies outside the new version. Nothing was changed.");
    struct stat st;
    if (stat(program.c_str(), &st) != 0)
        return failure("The update cannot be installed: the program a restart would start, `" + shown +
                       "`, is missing from the new version. Nothing was changed.");
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || access(program.c_str(), X_OK) != 0)
        return failure("The update cannot be installed: the program a restart would start, `" + shown +
                       "`, is not an executable file in the new version. Nothing was changed.");
    return {};
}

} // namespace quorbel::updater
