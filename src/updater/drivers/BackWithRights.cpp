// Going back through the installation helper with administrator rights.
#include "updater/drivers/BackWithRights.h"

#include "updater/core/Leftovers.h"
#include "updater/install/Helper.h"
#include "updater/install/Kept.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace {

// Running the helper through `elevate` and printing a sudo command both start from the same helper
// path and request, so they ask for the same exchange. go_back_with_rights notes the kept folder's
// identity first and compares it once the helper has run.
std::filesystem::path helper_of(const BundleTarget& target) {
    return target.executable.parent_path() / std::string(helper_name);
}

HelperRequest go_back_request(const BundleTarget& target) {
    HelperRequest request;
    request.kind = HelperRequest::Kind::GoBack;
    request.file = target.bundle.string();
    return request;
}

} // namespace

bool needs_rights(const Error& refused) {
    return refused.is(ErrorKind::System) && refused.code() == EACCES;
}

std::string go_back_command(const BundleTarget& target) {
    std::string command = "sudo";
    for (const auto& word : helper_argv(helper_of(target), go_back_request(target)))
        command += " " + (word.starts_with("--") ? word : shell_quoted(word));
    return command;
}

BackWithRights go_back_with_rights(const BundleTarget& target, bool can_elevate, const Elevate& elevate) {
    BackWithRights outcome;
    auto helper = helper_of(target);
    if (access(helper.c_str(), X_OK) != 0)
        return outcome;
    if (!can_elevate || !elevate) {
        outcome.command = go_back_command(target);
        return outcome;
    }
    struct stat kept_before {};
    auto kept = kept_release(target);
    bool known = kept && lstat(kept->folder.c_str(), &kept_before) == 0;
    auto elevated = elevate(helper_argv(helper, go_back_request(target)));
    struct stat now {};
    // A rename keeps device and inode: if the kept folder had inode 71, finding 71 at the bundle
    // path shows the exchange happened. When no kept folder was noted beforehand, the outcome
    // counts as not gone back.
    outcome.went_back = known && lstat(target.bundle.c_str(), &now) == 0 &&
                        now.st_dev == kept_before.st_dev && now.st_ino == kept_before.st_ino;
    if (!outcome.went_back)
        outcome.not_given = elevated ? "the bundles were not exchanged" : elevated.error().text();
    return outcome;
}

} // namespace quorbel::updater
