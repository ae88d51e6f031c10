// Which leftovers of an update this copy has told the person of, kept in its data folder so that each one is
// told once.
#pragma once

#include "updater/install/Install.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The name of the record, in the application's own data folder.
inline constexpr std::string_view told_file_name = "leftovers-told";

// At most this many leftovers are remembered, and so told, at one time.
inline constexpr std::size_t told_leftovers_limit = 64;

// Of `leftovers`, those the record in `folder` does not name yet (by path and inode: one made again at the
// same path is told again). The record is rewritten first to name the leftovers there are now, so those gone
// are forgotten. A damaged record counts as none. When nothing can be kept (no folder, a read-only one) none
// is returned: a leftover told at every start would be told for ever; standard error still names it.
std::vector<Leftover> leftovers_to_tell(const std::optional<std::filesystem::path>& folder,
                                        const std::vector<Leftover>& leftovers);

// `text` in single quotes for a POSIX shell, each ' written as '\'': a path for the person to copy.
std::string shell_quoted(std::string_view text);

// The command that removes `folder` with administrator rights, for the person to run by hand.
std::string removal_command(const std::filesystem::path& folder);

// The same removal with administrator rights, one argument each and no shell between: only that folder,
// never across into another file system mounted inside it.
std::vector<std::string> removal_argv(const std::filesystem::path& folder);

} // namespace quorbel::updater
