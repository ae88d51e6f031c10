// The previous bundle kept beside the installed one, its record, and the exchange that goes back to it.
#include "updater/install/Kept.h"

#include "base/Fd.h"
#include "base/Notice.h"
#include "base/OsError.h"
#include "platform/bundle/Bundle.h"
#include "updater/install/Folders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;
using namespace install_detail;

namespace {

// The record is a few lines; anything larger is not one.
constexpr std::size_t record_limit = 4096;
constexpr std::string_view record_header = "quorbel-kept-bundles 1";
// Deeper than any bundle; it bounds the open folders of a digest.
constexpr int digest_depth_limit = 128;

// A version as a file name and a record's word may carry it: SemVer's characters, a sane length.
std::optional<std::string> name_safe(const std::optional<std::string>& version) {
    if (!version || version->empty() || version->size() > 64 || version->front() == '.')
        return std::nullopt;
    bool safe = std::ranges::all_of(*version, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '+' || c == '_';
    });
    return safe ? version : std::nullopt;
}

std::string kept_base_name(const BundleTarget& target) {
    return "." + target.bundle.filename().string() + "-previous";
}

bool is_kept_folder_name(const BundleTarget& target, std::string_view name) {
    auto base = kept_base_name(target);
    return name == base || (name.size() > base.size() + 1 && name.starts_with(base + "-"));
}

// One of the two bundles the record names: the folder by its identity, its files by their digest.
struct Recorded {
    uint64_t device = 0;
    uint64_t inode = 0;
    uid_t owner = 0;
    Sha256 digest{};
    std::optional<std::string> version;

    bool is(const struct stat& st) const {
        return S_ISDIR(st.st_mode) && static_cast<uint64_t>(st.st_dev) == device &&
               static_cast<uint64_t>(st.st_ino) == inode && st.st_uid == owner;
    }
};

// Both bundles, in no order: whichever stands at the bundle path is the installed one, the other the kept
// one. So the exchange back needs no new record, and a kill on either side of it leaves a true one.
struct Record {
    Recorded first;
    Recorded second;
};

std::string hex(const Sha256& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::optional<Sha256> from_hex(std::string_view text) {
    Sha256 digest{};
    if (text.size() != 2 * digest.size())
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return digest;
}

std::string record_text(const Record& record) {
    std::string text = std::string(record_header) + "\n";
    for (const auto* release : {&record.first, &record.second})
        text += "release " + std::to_string(release->device) + " " + std::to_string(release->inode) + " " +
                std::to_string(release->owner) + " " + hex(release->digest) + " " +
                release->version.value_or("-") + "\n";
    return text;
}

std::optional<uint64_t> number(const std::string& word) {
    if (word.empty() || word.size() > 20 ||
        !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    errno = 0;
    auto value = std::strtoull(word.c_str(), nullptr, 10);
    return errno == 0 ? std::optional<uint64_t>(value) : std::nullopt;
}

std::optional<Record> parse_record(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != record_header)
        return std::nullopt;
    Recorded releases[2];
    for (auto& release : releases) {
        if (!std::getline(lines, line))
            return std::nullopt;
        std::istringstream words(line);
        std::string kind, device, inode, owner, digest, version, more;
        if (!(words >> kind >> device >> inode >> owner >> digest >> version) || (words >> more) ||
            kind != "release")
            return std::nullopt;
        auto dev = number(device), ino = number(inode), uid = number(owner);
        auto sum = from_hex(digest);
        if (!dev || !ino || !uid || *uid > static_cast<uid_t>(-1) || !sum)
            return std::nullopt;
        release = {*dev, *ino, static_cast<uid_t>(*uid), *sum,
                   version == "-" ? std::nullopt : name_safe(version)};
        if (version != "-" && !release.version)
            return std::nullopt;
    }
    if (std::getline(lines, line))
        return std::nullopt;
    return Record{releases[0], releases[1]};
}

fs::path record_path(const BundleTarget& target) {
    return target.bundle.parent_path() / kept_record_name(target);
}

fs::path record_draft_path(const BundleTarget& target) {
    return target.bundle.parent_path() / (kept_record_name(target) + ".new");
}

// The record, only when it is one that this user or root wrote and nobody else may change: read without
// following a link or blocking; a damaged one counts as none.
std::optional<Record> read_record(const BundleTarget& target) {
    Fd fd(open(record_path(target).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        static_cast<std::size_t>(st.st_size) > record_limit)
        return std::nullopt;
    std::string text(record_limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > record_limit)
        return std::nullopt;
    text.resize(got);
    return parse_record(text);
}

// Written beside itself and renamed over, each flushed, so that a kill or a full disk leaves the old record
// or the new one. The folder's lock is held, so the draft's name is this installation's.
Result<> write_record(const BundleTarget& target, const Record& record) {
    auto draft = record_draft_path(target);
    if (unlink(draft.c_str()) != 0 && errno != ENOENT)
        return system_failure("unlink", errno);
    auto text = record_text(record);
    auto written = [&]() -> Result<> {
        Fd fd(open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd)
            return system_failure("open", errno);
        // Readable by the users of a shared bundle, whose starts look for the kept one; whatever the mask.
        if (fchmod(fd.get(), 0644) != 0)
            return system_failure("fchmod", errno);
        TRY(write_all(fd.get(), {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
        if (fsync(fd.get()) != 0)
            return system_failure("fsync", errno);
        if (rename(draft.c_str(), record_path(target).c_str()) != 0)
            return system_failure("rename", errno);
        return {};
    }();
    if (!written) {
        (void)unlink(draft.c_str());
        return written;
    }
    // Not fatal: the record's entry reaches the disk with the next flush of the folder.
    (void)fsync_path(target.bundle.parent_path(), O_DIRECTORY);
    return {};
}

// Removes a regular file of this user's; another's stays. Whether it was removed.
bool remove_own_file(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           unlink(path.c_str()) == 0;
}

// Removes this user's record file, and a draft that a kill left.
void forget_record(const BundleTarget& target) {
    bool removed = remove_own_file(record_draft_path(target));
    removed = remove_own_file(record_path(target)) || removed;
    // Not fatal: a record that comes back after a power loss names folders that are gone, and counts as none.
    if (removed)
        (void)fsync_path(target.bundle.parent_path(), O_DIRECTORY);
}

// The folders beside the bundle with a kept bundle's name, whatever they are.
std::vector<fs::path> kept_names_in(const BundleTarget& target) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(target.bundle.parent_path(), error), end; !error && it != end;
         it.increment(error))
        if (is_kept_folder_name(target, it->path().filename().string()))
            found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

// The record's two bundles as they stand now.
struct Live {
    Recorded installed;
    Recorded kept;
    fs::path folder; // the kept one's, when it stands
};

enum class Standing {
    Kept,        // both stand where the record has them
    NoRecord,    // none, or none to trust
    OtherBundle, // the bundle path holds neither of the record's bundles
    KeptGone,    // the bundle is the recorded one, the other is at no kept bundle's name
};

struct Lookup {
    Standing standing;
    Live live; // both known but for Standing::NoRecord and OtherBundle
    explicit operator bool() const { return standing == Standing::Kept; }
};

Lookup live_kept(const BundleTarget& target, const std::optional<Record>& record) {
    if (!record)
        return {Standing::NoRecord, {}};
    struct stat st;
    if (lstat(target.bundle.c_str(), &st) != 0)
        return {Standing::OtherBundle, {}};
    Live live;
    if (record->first.is(st))
        live = {record->first, record->second, {}};
    else if (record->second.is(st))
        live = {record->second, record->first, {}};
    else
        return {Standing::OtherBundle, {}};
    for (const auto& folder : kept_names_in(target)) {
        if (lstat(folder.c_str(), &st) == 0 && live.kept.is(st)) {
            live.folder = folder;
            return {Standing::Kept, live};
        }
    }
    return {Standing::KeptGone, live};
}

// The release a bundle tree says it is: its release file, else its Info.plist.
std::optional<std::string> release_version_of(const BundleTarget& target, const fs::path& tree) {
    bool contents = is_contents_layout(target);
    if (auto release =
            bundle::read_release_file(bundle::marker_folder(tree, contents) / bundle::release_file_name))
        return release->version;
    if (contents)
        if (auto info = bundle::read_info_plist(tree / "Contents/Info.plist"))
            return info->version;
    return std::nullopt;
}

Result<Recorded> describe(const BundleTarget& target, const fs::path& tree) {
    struct stat st;
    if (lstat(tree.c_str(), &st) != 0)
        return system_failure("lstat", errno);
    Recorded recorded{static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino),
                      st.st_uid,
                      {},
                      name_safe(release_version_of(target, tree))};
    recorded.digest = TRY(digest_tree(tree));
    return recorded;
}

// Removes a folder at a kept bundle's name that no record keeps, when it is provably this application's: as
// for a working folder beside the bundle, owned here, idle, and holding a bundle of this application.
std::optional<Leftover> remove_unkept(const BundleTarget& target, const fs::path& folder,
                                      std::optional<uid_t> invoking_user) {
    if (!owned_here(folder, Place::BesideBundle, invoking_user))
        return std::nullopt;
    FolderLock in_use(folder, FolderLock::Wait::No);
    if (!in_use.held() || !bundle::holds_marked_bundle(folder, target.identifier))
        return std::nullopt;
    if (auto error = remove_tree(folder))
        return stays(folder, error.value());
    return std::nullopt;
}

// "QuorBel 0.1.10", or "the earlier version of QuorBel" when the kept one does not say.
std::string release_text(const BundleTarget& target, const std::optional<std::string>& version) {
    return version ? target.app_name + " " + *version : "the earlier version of " + target.app_name;
}

// The digest's walk: each entry as length-prefixed fields (so no name can pass for another), folders in the
// order of their sorted names.
class TreeDigest {
  public:
    explicit TreeDigest(fs::path root) : m_root(std::move(root)), m_buffer(1 << 18) {}

    Result<Sha256> run() {
        Fd top(open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top)
            return errno == ENOTDIR || errno == ELOOP ? failure(m_root.string() + " is not a folder")
                                                      : system_failure("open", errno);
        struct stat st;
        if (fstat(top.get(), &st) != 0)
            return system_failure("fstat", errno);
        entry(".", 'd', st.st_mode, 0, "");
        TRY(folder(top.get(), "", 0));
        return m_list.finish();
    }

  private:
    void field(std::string_view bytes) {
        auto length = std::to_string(bytes.size()) + ":";
        m_list.update({reinterpret_cast<const uint8_t*>(length.data()), length.size()});
        m_list.update({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }

    void entry(std::string_view path, char kind, mode_t mode, uint64_t size, std::string_view more) {
        char mode_text[8];
        std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode & 07777));
        field(path);
        field(std::string_view(&kind, 1));
        field(mode_text);
        field(std::to_string(size));
        field(more);
    }

    tl::unexpected<Error> refuse(const std::string& path, std::string_view what) const {
        return failure("`" + path + "` in " + m_root.string() + " " + std::string(what));
    }

    Result<std::vector<std::string>> names_in(int dir) {
        int listed = fcntl(dir, F_DUPFD_CLOEXEC, 0);
        DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
        if (!entries) {
            int error = errno;
            if (listed >= 0)
                close(listed);
            return system_failure("opendir", error);
        }
        rewinddir(entries);
        std::vector<std::string> names;
        while (auto* item = readdir(entries)) {
            std::string_view name = item->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        closedir(entries);
        std::sort(names.begin(), names.end());
        return names;
    }

    Result<> folder(int dir, const std::string& prefix, int depth) {
        if (depth > digest_depth_limit)
            return refuse(prefix, "lies too deep");
        for (const auto& name : TRY(names_in(dir))) {
            auto path = prefix.empty() ? name : prefix + "/" + name;
            struct stat st;
            if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return system_failure("fstatat", errno);
            if (S_ISDIR(st.st_mode)) {
                Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat opened;
                if (!sub || fstat(sub.get(), &opened) != 0)
                    return system_failure("openat", errno);
                if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
                    return refuse(path, "changed while it was read");
                entry(path, 'd', st.st_mode, 0, "");
                TRY(folder(sub.get(), path, depth + 1));
            } else if (S_ISLNK(st.st_mode)) {
                std::string target(PATH_MAX, '\0');
                auto n = readlinkat(dir, name.c_str(), target.data(), target.size());
                if (n < 0)
                    return system_failure("readlinkat", errno);
                if (static_cast<std::size_t>(n) >= target.size())
                    return refuse(path, "is a link too long to read");
                target.resize(static_cast<std::size_t>(n));
                entry(path, 'l', st.st_mode, target.size(), target);
            } else if (S_ISREG(st.st_mode)) {
                entry(path, 'f', st.st_mode, static_cast<uint64_t>(st.st_size),
                      hex(TRY(file(dir, name, path, st))));
            } else {
                return refuse(path, "is not a file, a folder or a link");
            }
        }
        return {};
    }

    Result<Sha256> file(int dir, const std::string& name, const std::string& path,
                        const struct stat& listed) {
        Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0)
            return system_failure("openat", errno);
        if (!S_ISREG(st.st_mode) || st.st_ino != listed.st_ino || st.st_dev != listed.st_dev)
            return refuse(path, "changed while it was read");
        uint64_t total = 0;
        while (true) {
            auto n = read(fd.get(), m_buffer.data(), m_buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return system_failure("read", errno);
            if (n == 0)
                break;
            total += static_cast<uint64_t>(n);
            m_file.update({m_buffer.data(), static_cast<std::size_t>(n)});
        }
        if (total != static_cast<uint64_t>(listed.st_size))
            return refuse(path, "changed while it was read");
        return m_file.finish();
    }

    fs::path m_root;
    std::vector<uint8_t> m_buffer;
    Sha256Hasher m_list;
    Sha256Hasher m_file;
};

} // namespace

std::string kept_folder_name(const BundleTarget& target, const std::optional<std::string>& version) {
    auto safe = name_safe(version);
    return kept_base_name(target) + (safe ? "-" + *safe : "");
}

std::string kept_record_name(const BundleTarget& target) {
    return kept_base_name(target) + ".record";
}

Result<Sha256> digest_tree(const fs::path& root) {
    return TreeDigest(root).run();
}

std::optional<KeptRelease> kept_release(const BundleTarget& target) {
    auto found = live_kept(target, read_record(target));
    if (!found)
        return std::nullopt;
    return KeptRelease{found.live.folder, found.live.kept.version, found.live.installed.version};
}

std::string_view back_step_name(BackStep step) {
    switch (step) {
    case BackStep::Check:
        return "check";
    case BackStep::Exchange:
        return "exchange";
    case BackStep::Flush:
        return "flush";
    case BackStep::Rename:
        return "rename";
    }
    return "?";
}

Result<ExchangedBack> exchange_back(const BundleTarget& target, const ExchangeBackOptions& options) {
    auto step = [&](BackStep s) {
        if (options.before_step)
            options.before_step(s);
    };
    TRY(check_release_bundle(target));
    auto parent = target.bundle.parent_path();
    // No installation, clean-up or other exchange meanwhile.
    FolderLock lock(parent, FolderLock::Wait::Yes);
    auto found = live_kept(target, read_record(target));
    const auto& kept = found.live.kept;
    const auto& installed = found.live.installed;
    const auto& folder = found.live.folder;
    auto cannot = target.app_name + " cannot go back: ";
    switch (found.standing) {
    case Standing::Kept:
        break;
    case Standing::NoRecord:
        return failure(cannot + "no earlier version is kept beside " + target.bundle.string() +
                       ". Nothing was changed.");
    case Standing::OtherBundle:
        return failure(
            cannot + target.bundle.string() +
            " is not the installation that the earlier version was kept for. Nothing was changed.");
    case Standing::KeptGone: {
        auto where = parent / kept_folder_name(target, kept.version);
        if (exists_at(where))
            return failure(cannot + where.string() + " is not the copy of " +
                           release_text(target, kept.version) +
                           " that was kept at the update (something else was put at its name), so it is not "
                           "used. Nothing was changed.");
        return failure(cannot + "the copy of " + release_text(target, kept.version) + " that was kept at " +
                       where.string() + " is gone. Nothing was changed.");
    }
    }

    step(BackStep::Check);
    auto digest = digest_tree(folder);
    if (!digest || *digest != kept.digest)
        return failure(cannot + "the copy of " + release_text(target, kept.version) + " kept at " +
                       folder.string() + " was changed since the update" +
                       (digest ? std::string() : " (" + digest.error().text() + ")") +
                       ", so it is not used. Nothing was changed.");
    if (access(parent.c_str(), W_OK) != 0)
        return system_failure("access", errno);
    auto no_exchange = [&] {
        return failure(
            target.app_name + " cannot go back to " + release_text(target, kept.version) +
            " by itself: the file system of " + parent.string() +
            " cannot exchange two folders in one step, and two steps would leave a moment without " +
            target.app_name + ". Nothing was changed.");
    };
    if (!options.atomic_exchange)
        return no_exchange();

    step(BackStep::Exchange);
    if (int error = exchange(folder, target.bundle)) {
        if (error == ENOTSUP)
            return no_exchange();
        return system_failure("renameat2", error);
    }
    step(BackStep::Flush);
    // Not fatal: the exchange has happened; the folder's entry reaches the disk with the next flush anyway.
    (void)fsync_path(parent, O_DIRECTORY);

    step(BackStep::Rename);
    // Not fatal: the record finds the kept folder by its identity under any kept bundle's name.
    auto name = parent / kept_folder_name(target, installed.version);
    if (name != folder && move_folder(folder, name, RENAME_NOREPLACE) == 0)
        (void)fsync_path(parent, O_DIRECTORY);
    touch(target.bundle);
    return ExchangedBack{kept.version, installed.version};
}

Result<> remove_kept_bundle(const BundleTarget& target) {
    FolderLock lock(target.bundle.parent_path(), FolderLock::Wait::Yes);
    auto found = live_kept(target, read_record(target));
    if (!found)
        return {};
    if (auto error = remove_tree(found.live.folder))
        return system_failure("unlinkat", error.value());
    forget_record(target);
    return {};
}

namespace install_detail {

bool keep_old_bundle(const BundleTarget& target, const fs::path& old, std::optional<uid_t> invoking_user,
                     const std::function<void(InstallStep)>& step) {
    auto run = [&](InstallStep s) {
        if (step)
            step(s);
    };
    // A newer update stands now, so the record names no kept bundle any longer: the one of the update
    // before goes (only one is kept), as does its record.
    run(InstallStep::RemovePrevious);
    std::vector<Leftover> staying;
    settle_kept(target, invoking_user, staying);

    run(InstallStep::RecordKept);
    auto cannot_keep = [&](const Error& why) {
        notice("could not keep the previous version beside " + target.bundle.string() +
                   " to go back to; it is removed",
               why);
        return false;
    };
    auto kept = describe(target, old);
    if (!kept)
        return cannot_keep(kept.error());
    auto installed = describe(target, target.bundle);
    if (!installed)
        return cannot_keep(installed.error());
    auto name = target.bundle.parent_path() / kept_folder_name(target, kept->version);
    if (exists_at(name))
        return cannot_keep(Error(name.string() + " is taken"));
    if (auto written = write_record(target, {*installed, *kept}); !written)
        return cannot_keep(written.error());

    run(InstallStep::Keep);
    if (int error = move_folder(old, name, RENAME_NOREPLACE)) {
        forget_record(target);
        return cannot_keep(Error::from_errno("rename", error));
    }
    // Not fatal: a power loss that undoes the move leaves the old bundle in a working folder, which the next
    // start removes, and the record names no kept bundle.
    (void)fsync_path(target.bundle.parent_path(), O_DIRECTORY);
    return true;
}

void settle_kept(const BundleTarget& target, std::optional<uid_t> invoking_user,
                 std::vector<Leftover>& staying) {
    auto found = live_kept(target, read_record(target));
    for (const auto& folder : kept_names_in(target)) {
        if (found && folder == found.live.folder)
            continue;
        if (auto leftover = remove_unkept(target, folder, invoking_user))
            staying.push_back(std::move(*leftover));
    }
    if (!found)
        forget_record(target);
    else
        // With the folder's lock held no record is being written: a draft is what a kill left.
        (void)remove_own_file(record_draft_path(target));
}

} // namespace install_detail

} // namespace quorbel::updater
