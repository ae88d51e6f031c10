// Unpacking a gzip-compressed tar into a folder: whatever the archive holds, nothing appears, changes or
// gains a link outside that folder.
#include "updater/install/Extract.h"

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

// sandbox/into receives the archive; sandbox/sentinel must stay as it is, alone beside it.
struct Sandbox {
    fs::path root, into, sentinel;
    Sandbox() {
        const char* base = std::getenv("QUORBEL_FUZZ_TMP");
        std::string pattern = (fs::path(base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) /
                               "quorbel-extract-XXXXXX")
                                  .string();
        root = mkdtemp(pattern.data());
        into = root / "into";
        sentinel = root / "sentinel";
        std::ofstream(sentinel) << "sentinel";
    }
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Sandbox sandbox;
    std::error_code ignored;
    fs::remove_all(sandbox.into, ignored);
    fs::create_directory(sandbox.into);
    (void)quorbel::updater::extract_archive({data, size}, sandbox.into);

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(sandbox.root)) {
        ++entries;
        if (entry.path() != sandbox.into && entry.path() != sandbox.sentinel)
            std::abort(); // something landed beside the extraction folder
    }
    struct stat st;
    if (entries != 2 || lstat(sandbox.sentinel.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || read_all(sandbox.sentinel) != "sentinel")
        std::abort(); // the file outside was replaced, written through a link, or linked to
    // Folders left without write permission would keep the next round from clearing them.
    for (auto it = fs::recursive_directory_iterator(sandbox.into, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(sandbox.into, fs::perms::owner_all, fs::perm_options::add, ignored);
    return 0;
}
