// The last manifest a check accepted, with its validators, kept in this copy's data folder so that the next
// start's check costs the server a 304.
#pragma once

#include "updater/check/Check.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::updater {

// The name of the file, in the application's own data folder.
inline constexpr std::string_view kept_manifest_file_name = "manifest";

// The record as the file holds it (a few header lines, then the body as it was read), and back. None when
// the text is damaged: a header that is not this format's, a body of another length or checksum, no
// validator, a validator that is not a header value.
std::string kept_manifest_text(const KeptManifest&);
std::optional<KeptManifest> parse_kept_manifest(std::string_view);

// `folder`/manifest, read without blocking or following a link and only when it is a regular file of at
// most `body_limit` bytes of body; written beside itself and renamed over; removed. Anything damaged or
// unreadable is no kept manifest.
std::optional<KeptManifest> read_kept_manifest(const std::filesystem::path& folder, std::size_t body_limit);
bool keep_manifest(const std::filesystem::path& folder, const KeptManifest&);
void forget_kept_manifest(const std::filesystem::path& folder);

} // namespace quorbel::updater
