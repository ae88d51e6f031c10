// A delta applied to an installed bundle: whatever the delta's list and frames hold, nothing appears or
// changes outside the new folder, and the installed bundle is only read.
#include "updater/install/Delta.h"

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

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// sandbox/installed is the bundle the delta reads, sandbox/into receives the new one, sandbox/sentinel must
// stay as it is, alone beside them.
struct Sandbox {
    fs::path root, installed, into, sentinel;
    Sandbox() {
        const char* base = std::getenv("QUORBEL_FUZZ_TMP");
        std::string pattern = (fs::path(base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) /
                               "quorbel-delta-XXXXXX")
                                  .string();
        root = mkdtemp(pattern.data());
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
        return read_all(installed / "quorbel") + read_all(installed / "lib" / "assets.bin") +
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
        st.st_nlink != 1 || read_all(sandbox.sentinel) != "sentinel" ||
        sandbox.installed_state() != installed_before)
        std::abort(); // a file outside was replaced or written through a link, or the installed bundle
                      // changed
    // Folders left without write permission would keep the next round from clearing them.
    for (auto it = fs::recursive_directory_iterator(sandbox.into, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(sandbox.into, fs::perms::owner_all, fs::perm_options::add, ignored);
    return 0;
}
