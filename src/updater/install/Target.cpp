// The bundle an installation replaces, and the program its new version must hold.
#include "updater/install/Target.h"

#include "platform/bundle/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

Result<BundleTarget> bundle_target_of(const std::string& executable, std::string identifier,
                                      std::string app_name) {
    auto path = TRY(bundle::bundle_path_of(executable));
    return BundleTarget{std::move(path), executable, std::move(identifier), std::move(app_name)};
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
