// The installation helper's argument vector, as the user's installation makes it.
#include "updater/install/Helper.h"

namespace quorbel::updater {

namespace fs = std::filesystem;

// Every option is followed by its value as an element of its own, the pairs that parse_helper_argv
// reads back in steps of two.
std::vector<std::string> helper_argv(const fs::path& helper, const HelperRequest& request) {
    std::vector<std::string> argv{helper.string()};
    // Returns early because the parser refuses `--go-back` unless the vector has exactly three
    // elements.
    if (request.kind == HelperRequest::Kind::GoBack)
        return {helper.string(), "--go-back", request.file};
    if (request.kind == HelperRequest::Kind::Delta)
        argv.insert(argv.end(), {"--delta", request.file, "--from", request.from_version});
    else
        argv.insert(argv.end(), {"--archive", request.file});
    argv.insert(argv.end(), {"--version", request.version, "--platform", request.platform});
    // Without signatures nothing is added here, and the parser then refuses the vector.
    for (const auto& signature : request.signatures)
        argv.insert(argv.end(), {"--signature", signature});
    return argv;
}

} // namespace quorbel::updater
