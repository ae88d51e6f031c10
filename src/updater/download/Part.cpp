// The kept part of a download and its record, in the cache folder: opened without following links, taken
// only when it is a regular file of this user's.
#include "updater/download/Part.h"

#include "base/RegularFile.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

// Keeps a partly downloaded file and a small text record beside it, so that a later attempt can
// continue from the bytes already there. open_part compares the record with the wanted release and
// hands back either the locked file with its length or a new empty one. A new part has no record
// on disk until keep_part_record writes it, and bytes without a matching record are dropped at the
// next open_part. The lock belongs to the returned descriptor, which must stay open while the part
// is written.
constexpr std::string_view record_magic = "quorbel-part 1";
constexpr std::size_t record_limit = 16 * 1024;

bool one_line(std::string_view value) {
    return value.find('\n') == std::string_view::npos && value.find('\r') == std::string_view::npos;
}

template <typename Number> std::optional<Number> number(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check refuses "12x"; a
    // number too large for the type sets `error`.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// A folder of this user's, not a link.
bool own_folder(const fs::path& folder) {
    struct stat st;
    // lstat looks at the name itself, so a link to a folder fails S_ISDIR.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool make_folder(const fs::path& folder) {
    // EEXIST also comes for a file or a link at that name, so own_folder has the last word.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return own_folder(folder);
}

std::optional<PartRecord> read_record(const fs::path& folder) {
    auto text = read_small_file((folder / part_record_name).string(), record_limit);
    return text ? parse_part_record(*text) : std::nullopt;
}

// A new part file in place of whatever stood at its name.
Fd create_part_file(const fs::path& path) {
    // A link, a FIFO or a file of someone else's goes by its name; what it pointed to is not touched.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return Fd();
    return Fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The kept part file, when it is a regular file of this user's with one name.
std::optional<std::pair<Fd, uint64_t>> open_kept_file(const fs::path& path) {
    Fd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    struct stat st;
    // Checked on the open descriptor, so the file examined is the one used even if the name
    // changes meanwhile. A second hard link is refused because writes would show under that other
    // name too.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return std::nullopt;
    return std::pair{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

} // namespace

std::string part_record_text(const PartRecord& record) {
    std::string text(record_magic);
    text += "\nversion " + record.version + "\nplatform " + record.platform + "\nurl " + record.url + "\n";
    if (record.etag)
        text += "etag " + *record.etag + "\n";
    if (record.last_modified)
        text += "last-modified " + *record.last_modified + "\n";
    if (record.total)
        text += "total " + std::to_string(*record.total) + "\n";
    text += "started " + std::to_string(record.started) + "\n";
    return text;
}

std::optional<PartRecord> parse_part_record(std::string_view text) {
    if (!text.starts_with(record_magic) || !text.ends_with('\n'))
        return std::nullopt;
    text.remove_prefix(record_magic.size());
    if (!text.starts_with('\n'))
        return std::nullopt;
    text.remove_prefix(1);
    PartRecord record;
    bool version = false, platform = false, url = false, started = false;
    while (!text.empty()) {
        // The text ends with a newline, checked above, so `find` succeeds on every round and `end
        // + 1` stays within the text.
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Only the first space splits: "version 1.2 beta" gives the value "1.2 beta". An empty
        // line has no space and refuses the record.
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        auto key = line.substr(0, space);
        auto value = std::string(line.substr(space + 1));
        // Marks a key as seen inside the condition itself, so a second "url" line fails its
        // branch, falls through to the final else and refuses the whole record.
        auto once = [&](bool& seen) {
            bool first = !seen;
            seen = true;
            return first;
        };
        bool etag_seen = record.etag.has_value(), modified_seen = record.last_modified.has_value(),
             total_seen = record.total.has_value();
        if (key == "version" && once(version))
            record.version = value;
        else if (key == "platform" && once(platform))
            record.platform = value;
        else if (key == "url" && once(url))
            record.url = value;
        else if (key == "etag" && !etag_seen && !value.empty())
            record.etag = value;
        else if (key == "last-modified" && !modified_seen && !value.empty())
            record.last_modified = value;
        else if (key == "total" && !total_seen && number<uint64_t>(value))
            record.total = number<uint64_t>(value);
        else if (key == "started" && number<int64_t>(value) && once(started))
            record.started = *number<int64_t>(value);
        else
            return std::nullopt;
    }
    // Version and platform must be present but may be empty; the URL may not.
    if (!version || !platform || !url || !started || record.url.empty())
        return std::nullopt;
    return record;
}

std::optional<fs::path> part_folder(const fs::path& cache, const std::string& identifier) {
    // The identifier becomes a single path component; a slash or ".." would lead out of the cache
    // folder.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string::npos || cache.empty())
        return std::nullopt;
    // The cache folder itself may be missing on a fresh account.
    std::error_code error;
    if (!fs::is_directory(cache, error)) {
        // The error is not looked at: if the parents could not be made, the mkdir below fails and
        // ends the attempt.
        fs::create_directories(cache.parent_path(), error);
        if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
            return std::nullopt;
    }
    auto folder = cache / identifier;
    if (!make_folder(folder))
        return std::nullopt;
    return folder;
}

std::optional<Part> open_part(const fs::path& folder, const PartRecord& wanted,
                              std::chrono::system_clock::time_point now) {
    if (!own_folder(folder))
        return std::nullopt;
    auto path = folder / part_file_name;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto kept = read_record(folder);
    // Without an etag or a modification date there is nothing to tie the kept bytes to the
    // server's file, so the part is not resumed. A start later than `now`, as after the clock was
    // set back, is refused, and so is an age of exactly 604800 seconds; 604799 still passes.
    bool same = kept && kept->version == wanted.version && kept->platform == wanted.platform &&
                kept->url == wanted.url && (kept->etag || kept->last_modified) && kept->started <= seconds &&
                std::chrono::seconds(seconds - kept->started) < part_lifetime;
    if (same) {
        // With a total of 400, a file of 500 bytes cannot be the beginning of the download and is
        // dropped; exactly 400 is accepted.
        if (auto file = open_kept_file(path); file && (!kept->total || file->second <= *kept->total)) {
            // Another download of the same release writes it now: this one is held in memory.
            if (flock(file->first.get(), LOCK_EX | LOCK_NB) != 0)
                return std::nullopt;
            // The descriptor's offset is still 0 here, not the kept length, so appending needs a
            // seek or a positioned write.
            return Part{folder, std::move(file->first), file->second, *kept};
        }
    }
    // Record and bytes go together, so an old record cannot end up describing the new file.
    remove_part(folder);
    Fd fd = create_part_file(path);
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    PartRecord record = wanted;
    // Whatever the caller passed, validators and total are cleared, since no byte of this part has
    // arrived under them.
    record.etag.reset();
    record.last_modified.reset();
    record.total.reset();
    record.started = seconds;
    return Part{folder, std::move(fd), 0, std::move(record)};
}

bool keep_part_record(const Part& part) {
    auto text = part_record_text(part.record);
    // Parsing the text back is not enough by itself: with no total set, a version of "1\ntotal 5"
    // would read back as version 1 with a total of 5.
    if (!one_line(part.record.version) || !one_line(part.record.platform) || !one_line(part.record.url) ||
        !parse_part_record(text))
        return false;
    auto temporary = part.folder / (std::string(part_record_name) + "." + std::to_string(getpid()));
    // A leftover from an earlier process with the same id would make O_EXCL fail.
    unlink(temporary.c_str());
    Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    // The rename stays within one folder, so a reader finds the old record or the complete new
    // one, not a half-written one.
    if (!written || rename(temporary.c_str(), (part.folder / part_record_name).c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool restart_part(Part& part) {
    part.kept = 0;
    part.record.etag.reset();
    part.record.last_modified.reset();
    part.record.total.reset();
    // The record goes first: a kill between the two leaves bytes that no record vouches for.
    unlink((part.folder / part_record_name).c_str());
    // The descriptor and its lock stay as they are, and so does the file offset, which ftruncate
    // does not move.
    return ftruncate(part.fd.get(), 0) == 0;
}

void remove_part(const fs::path& folder) {
    unlink((folder / part_record_name).c_str());
    unlink((folder / part_file_name).c_str());
}

void remove_part_unless(const fs::path& folder, const std::optional<std::string>& version,
                        const std::string& platform, std::chrono::system_clock::time_point now) {
    struct stat st;
    // Returns only when both names are missing; a part without its record goes on and is removed
    // below.
    if (lstat((folder / part_file_name).c_str(), &st) != 0 &&
        lstat((folder / part_record_name).c_str(), &st) != 0)
        return;
    auto kept = read_record(folder);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Looser than open_part: URL and validators are not compared, so a part that stays here may
    // still be replaced there.
    bool stays = kept && version && kept->version == *version && kept->platform == platform &&
                 kept->started <= seconds && std::chrono::seconds(seconds - kept->started) < part_lifetime;
    if (!stays)
        remove_part(folder);
}

} // namespace quorbel::updater
