// Unpacking an update archive (a gzip-compressed tar) into a directory: the step below install_update, which
// hands it only a verified archive. Tests and the fuzz target reach this step directly, with any bytes.
#pragma once

#include "base/Result.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace quorbel::updater {

// Unpacks `archive` into the existing directory `destination`, dropping the first component of every entry
// path. Directories, regular files, symbolic links (any stored target) and hard links are recreated with
// their permission bits (no set-id or sticky bits) and modification times. An entry that would land outside
// `destination` (a ".." component, an absolute path, a path through a symbolic link) fails the whole
// unpacking. `destination` takes the mode of the top-level entry or, without one, 0777 less the file-creation
// mask, like every folder made here without an entry of its own. Decompression runs on a thread of its own
// while the tar stream is written out.
Result<> extract_archive(std::span<const uint8_t> archive, const std::filesystem::path& destination);

// The same from the archive in the open file `fd`, read from its start a piece at a time: what the unpacking
// holds in memory does not grow with the archive.
Result<> extract_archive_file(int fd, const std::filesystem::path& destination);

} // namespace quorbel::updater
