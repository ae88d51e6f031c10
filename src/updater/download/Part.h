// A download kept in this copy's cache folder as it arrives, with the record the next attempt needs to ask
// the server only for the rest.
#pragma once

#include "base/Fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::updater {

inline constexpr std::string_view part_file_name = "download.part";
inline constexpr std::string_view part_record_name = "download.record";
// A part begun longer ago than this is removed rather than resumed.
inline constexpr std::chrono::hours part_lifetime{24 * 7};

// What a part is of, and what the server said of it.
struct PartRecord {
    std::string version;
    std::string platform;
    std::string url;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<uint64_t> total; // the whole file's length as the server announced it
    int64_t started = 0;           // when the part was begun, in seconds since the epoch
    bool operator==(const PartRecord&) const = default;
};

// The record as its file holds it, and back; none when the text is damaged.
std::string part_record_text(const PartRecord&);
std::optional<PartRecord> parse_part_record(std::string_view);

// `cache`/`identifier`, made 0700 when missing; none when the identifier is not one name, or the folder is
// not a folder of this user's (a link, someone else's) or cannot be made.
std::optional<std::filesystem::path> part_folder(const std::filesystem::path& cache,
                                                 const std::string& identifier);

// An open part, read and written through `fd`.
struct Part {
    std::filesystem::path folder;
    Fd fd;
    uint64_t kept = 0; // the bytes a request may continue from
    PartRecord record;
};

// The part in `folder` for the release `wanted` names (version, platform, URL): the one kept there when
// its record names the same, was begun less than a week before `now`, gives a validator to send back, and its
// file is a regular file of this user's (opened without following a link) holding no more than the record's
// total; otherwise a new, empty one (whatever stood there removed, never written through). The part is locked
// while `fd` is open: none while another download (of this process or another) writes the same one, or when
// no part can be made.
std::optional<Part> open_part(const std::filesystem::path& folder, const PartRecord& wanted,
                              std::chrono::system_clock::time_point now);

// Writes the part's record beside itself and renames it over; false when it could not be kept.
bool keep_part_record(const Part&);

// Empties the part: the next bytes are the file's first.
bool restart_part(Part&);

// Removes the part and its record from `folder`.
void remove_part(const std::filesystem::path& folder);

// Removes the part unless its record is of `version` for `platform` and it was begun less than a week
// before `now`; with no version (nothing offered), removes it.
void remove_part_unless(const std::filesystem::path& folder, const std::optional<std::string>& version,
                        const std::string& platform, std::chrono::system_clock::time_point now);

} // namespace quorbel::updater
