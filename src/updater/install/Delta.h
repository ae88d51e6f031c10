// A delta update: the new bundle described path by path against the installed one. Each file is kept from
// the installed bundle, patched from it (a zstd frame with the installed file as its reference) or added
// whole, and every source and every result is checked against the SHA-256 the signed list gives.
//
// The file: the line "quorbel-delta 1\n", the list's length as 8 bytes little-endian, the list (JSON), then
// the payload that the list's entries point into by offset and length.
#pragma once

#include "base/Result.h"
#include "updater/install/Sha256.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

inline constexpr std::string_view delta_magic = "quorbel-delta 1\n";

struct DeltaEntry {
    enum class Type { Directory, File, Link } type = Type::File;
    enum class Op { Keep, Patch, Add } op = Op::Add; // files only
    std::string path;                                // relative to the bundle folder, '/'-separated
    uint32_t mode = 0;                               // permission bits, for folders and files
    std::string link_target;                         // links only
    uint64_t size = 0;                               // files: the result's size and hash
    Sha256 sha256{};
    uint64_t source_size = 0; // kept and patched files: the installed file's size and hash
    Sha256 source_sha256{};
    uint64_t offset = 0; // patched and added files: their frame in the payload
    uint64_t length = 0;
};

struct DeltaList {
    std::string app_name;
    std::string from_version; // the installed release it applies to
    std::string to_version;   // the release it makes
    std::string platform;
    uint32_t mode = 0755; // the bundle folder's own
    std::vector<DeltaEntry> entries;
    std::vector<std::string> removed; // paths of the installed release that the new one no longer has
};

// Most entries a list may hold: far more than a bundle has, few enough that reading them stays cheap.
inline constexpr std::size_t max_delta_entries = 100000;

// Reads a delta file's list and checks that it can be applied safely: paths are relative, without "." or
// ".." components, each once, each inside a folder listed before it; every frame lies inside the payload. The
// payload's bytes are not read here.
struct DeltaFile {
    DeltaList list;
    std::span<const uint8_t> payload;
};
Result<DeltaFile> read_delta(std::span<const uint8_t> file);

// Builds the new bundle in the empty folder `into` from the installed bundle `source` and the delta file.
// Every kept and patched source is checked against its size and SHA-256 before it is used, every result
// after it is made; a patch is decoded with a window no larger than its source and result need and may not
// produce more than the size the list gives. Nothing under `source` is changed, and no link is followed there
// or in `into`.
Result<> apply_delta(std::span<const uint8_t> file, const std::filesystem::path& source,
                     const std::filesystem::path& into);

// The same for the delta in the open file `fd` of `size` bytes: its list is read into memory, each frame only
// as it is decoded, so that what applying it holds does not grow with the delta.
Result<DeltaList> read_delta_file(int fd, uint64_t size);
Result<> apply_delta_file(int fd, uint64_t size, const std::filesystem::path& source,
                          const std::filesystem::path& into);

} // namespace quorbel::updater
