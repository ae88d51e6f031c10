// Unpacking a gzip-compressed tar into a folder: whatever the archive holds, nothing appears, changes or
// gains a link outside that folder.
#include "updater/install/Extract.h"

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

// sandbox/into receives the archive; sandbox/sentinel must stay as it is, alone beside it.
struct Sandbox {
    fs::path root, into, sentinel;
    Sandbox() {
        root = quorbel::fuzz::make_sandbox_root("quorbel-extract");
        into = root / "into";
        sentinel = root / "sentinel";
        std::ofstream(sentinel) << "sentinel";
    }
};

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
        st.st_nlink != 1 || quorbel::fuzz::read_all(sandbox.sentinel) != "sentinel")
        std::abort(); // the file outside was replaced, written through a link, or linked to
    quorbel::fuzz::make_writable(sandbox.into);
    return 0;
}
