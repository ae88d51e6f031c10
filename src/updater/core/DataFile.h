// Small files the updater keeps in this copy's data folder, written whole or not at all.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorbel::updater {

// Writes `text` as the file `name` in `folder` (made when missing): beside it first, then renamed over it, so
// that a kill or a full disk leaves the old text or the new one. Whatever stood at the temporary name (a FIFO
// would hold the open) is replaced, never written through. False when it could not be kept.
bool keep_data_file(const std::filesystem::path& folder, std::string_view name, std::string_view text);

} // namespace quorbel::updater
