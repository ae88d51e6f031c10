// The folder that the unpacking targets write into, and what they restore after each input.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace quorbel::fuzz {

// A fresh folder under QUORBEL_FUZZ_TMP, else /dev/shm (memory: the targets write on every input), else /tmp.
inline std::filesystem::path make_sandbox_root(const char* name) {
    const char* base = std::getenv("QUORBEL_FUZZ_TMP");
    std::string pattern =
        (std::filesystem::path(base ? base : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp")) /
         (std::string(name) + "-XXXXXX"))
            .string();
    return mkdtemp(pattern.data());
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folders left without write permission would keep the next round from clearing them.
inline void make_writable(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
}

} // namespace quorbel::fuzz
