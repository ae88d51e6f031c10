// Bundles for tests: a scratch folder, files in it, and Info.plist files written by libplist in either form.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <plist/plist.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace quorbel::testing {

// A fresh folder in the temp folder, removed with all it holds.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorbel-bundle-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
};

// Writes `text` to `path`, making the folders above it.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A dictionary with a CFBundleName and, unless `executable` is empty, a CFBundleExecutable.
inline std::string info_plist(const std::string& executable, bool binary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleName", plist_new_string("QuorBel"));
    if (!executable.empty())
        plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(executable.c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(dict, &data, &length);
    else
        plist_to_xml(dict, &data, &length);
    std::string out(data, length);
    free(data);
    plist_free(dict);
    return out;
}

// Info.plist files of a Contents/MacOS bundle whose programs are quorbel and quorbel-next, and the program
// a restart starts with each (relative to Contents/MacOS); an empty text means no Info.plist at all.
struct RelaunchRow {
    std::string plist;
    std::string started;
};

inline std::vector<RelaunchRow> relaunch_rows() {
    return {
        {info_plist("quorbel-next", false), "quorbel-next"},
        {info_plist("quorbel-next", true), "quorbel-next"},
        {info_plist("", false), "quorbel"},
        {"not a property list", "quorbel"},
        {"", "quorbel"},
    };
}

} // namespace quorbel::testing
