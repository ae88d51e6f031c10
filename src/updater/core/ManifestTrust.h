// The record of the signed manifests this copy accepted, kept in its data folder: once one was, every later
// manifest must be signed, and none older than the highest sequence accepted is taken.
#pragma once

#include "updater/check/SignedManifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::updater {

// The name of the file, in the application's own data folder. It exists only once a signed manifest was
// accepted.
inline constexpr std::string_view manifest_trust_file_name = "manifest-trust";

// The record as the file holds it, and back; none for a text that is not this format.
std::string manifest_trust_text(uint64_t sequence);
std::optional<uint64_t> parse_manifest_trust(std::string_view);

// `folder`/manifest-trust, read without blocking or following a link. Nothing there (or a data folder that is
// no folder) is no record; anything
// else that is not a regular file in this format (a link, a FIFO, a folder, garbage, a file that cannot be
// read) is a damaged one, which the check treats more strictly than none: it takes only a signed manifest
// that has not expired.
TrustRecord read_manifest_trust(const std::filesystem::path& folder);

// Writes `sequence` beside the file and renames it over, unless the record already holds a higher one; a
// damaged record is replaced. False when it could not be written.
bool keep_manifest_trust(const std::filesystem::path& folder, uint64_t sequence);

} // namespace quorbel::updater
