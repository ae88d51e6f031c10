// The page files compiled into the program: brotli-compressed bytes under exact, case-sensitive keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel {

struct Asset {
    std::string_view key; // the file's path inside the page, beginning with "/"
    std::span<const uint8_t> compressed;
};

// A content-security source for a script or style, already written as a policy source ("'sha256-...'").
struct CspHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string_view source;
};

struct AssetHashes {
    std::string_view key;
    std::span<const CspHash> hashes;
};

struct AssetTable {
    std::span<const Asset> files;
    std::span<const CspHash> global_hashes; // for every HTML file
    std::span<const AssetHashes> file_hashes;

    // The decompressed bytes; nothing for a key not in the table or a file that fails to decompress.
    std::optional<std::string> get(std::string_view key) const;
    // The global hashes followed by the file's own.
    std::vector<CspHash> hashes(std::string_view key) const;
};

// The table generated from the page build.
const AssetTable& embedded_assets();

} // namespace quorbel
