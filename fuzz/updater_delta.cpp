// A delta applied to an installed bundle: whatever the delta's list and frames hold, nothing appears or
// changes outside the new folder, and the installed bundle is only read.
#include "updater/install/Delta.h"

#include "Sandbox.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// sandbox/installed is the bundle the delta reads, sandbox/into receives the new one, sandbox/sentinel must
// stay as it is, alone beside them.
struct Sandbox {
    fs::path root, installed, into, sentinel;
    Sandbox() {
        root = quorbel::fuzz::make_sandbox_root("quorbel-delta");
        installed = root / "installed";
        into = root / "into";
        sentinel = root / "sentinel";
        fs::create_directories(installed / "lib");
        std::ofstream(installed / "quorbel") << "program 0.1.10";
        std::ofstream(installed / "lib" / "assets.bin") << std::string(4096, 'a');
        fs::create_symlink("../sentinel", installed / "outside");
        std::ofstream(sentinel) << "sentinel";
    }
    std::string installed_state() const {
        return quorbel::fuzz::read_all(installed / "quorbel") +
               quorbel::fuzz::read_all(installed / "lib" / "assets.bin") +
               fs::read_symlink(installed / "outside").string();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Sandbox sandbox;
    static const std::string installed_before = sandbox.installed_state();
    std::error_code ignored;
    fs::remove_all(sandbox.into, ignored);
    fs::create_directory(sandbox.into);
    (void)quorbel::updater::apply_delta({data, size}, sandbox.installed, sandbox.into);

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.root)) {
        ++entries;
        if (entry.path() != sandbox.into && entry.path() != sandbox.sentinel &&
            entry.path() != sandbox.installed)
            std::abort(); // something landed beside the new folder
    }
    struct stat st;
    if (entries != 3 || lstat(sandbox.sentinel.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || quorbel::fuzz::read_all(sandbox.sentinel) != "sentinel" ||
        sandbox.installed_state() != installed_before)
        std::abort(); // a file outside was replaced or written through a link, or the installed bundle
                      // changed
    quorbel::fuzz::make_writable(sandbox.into);
    return 0;
}
