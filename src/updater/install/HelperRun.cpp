// The installation helper as root: its request, and its checks before it installs. Only the helper links it.
#include "updater/install/Helper.h"

#include "base/OsError.h"
#include "base/RegularFile.h"
#include "platform/bundle/Bundle.h"
#include "updater/check/SemVer.h"
#include "updater/install/Kept.h"
#include "updater/transport/Limits.h"
#include "updater/verify/Verified.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

Result<HelperRequest> parse_helper_argv(const std::vector<std::string>& argv) {
    HelperRequest request;
    std::optional<std::string> archive, delta, from, version, platform, go_back;
    for (std::size_t i = 1; i < argv.size(); i += 2) {
        const auto& option = argv[i];
        if (i + 1 >= argv.size())
            return failure("`" + option + "` needs a value");
        const auto& value = argv[i + 1];
        if (option == "--signature") {
            request.signatures.push_back(value);
            continue;
        }
        std::optional<std::string>* slot = option == "--archive"    ? &archive
                                           : option == "--delta"    ? &delta
                                           : option == "--from"     ? &from
                                           : option == "--version"  ? &version
                                           : option == "--platform" ? &platform
                                           : option == "--go-back"  ? &go_back
                                                                    : nullptr;
        if (!slot)
            return failure("unknown argument `" + option + "`");
        if (*slot)
            return failure("`" + option + "` is given twice");
        *slot = value;
    }
    if (go_back) {
        // The exchange alone: nothing else may ride along with it.
        if (argv.size() != 3)
            return failure("--go-back BUNDLE goes alone");
        request.kind = HelperRequest::Kind::GoBack;
        request.file = *go_back;
        return request;
    }
    if (archive.has_value() == delta.has_value())
        return failure("give either --archive FILE or --delta FILE");
    if (delta.has_value() != from.has_value())
        return failure("--from VERSION goes with --delta, and only with it");
    if (!version || !platform || request.signatures.empty())
        return failure("--version, --platform and at least one --signature are needed");
    request.kind = delta ? HelperRequest::Kind::Delta : HelperRequest::Kind::Archive;
    request.file = delta ? *delta : *archive;
    request.from_version = from.value_or("");
    request.version = *version;
    request.platform = *platform;
    return request;
}

namespace {

// Whether only root may change what the folder or file holds: root's, and writable by nobody else (a group
// may write only when it is root's). Sticky::Counts: a sticky folder such as /tmp, where others may not
// rename or remove root's entries, counts too.
enum class Sticky { Counts, DoesNotCount };
bool root_only(const struct stat& st, Sticky sticky_counts) {
    if (st.st_uid != 0)
        return false;
    bool sticky = sticky_counts == Sticky::Counts && (st.st_mode & S_ISVTX);
    if ((st.st_mode & S_IWOTH) && !sticky)
        return false;
    return !(st.st_mode & S_IWGRP) || st.st_gid == 0 || sticky;
}

Result<> refuse_path(const fs::path& path, std::string_view why) {
    return failure("refusing to install: " + path.string() + " " + std::string(why) +
                   "; the helper runs only from a bundle that only root may change");
}

// The helper, every folder from it up to the bundle, and the bundle's folder are root's alone; the folders
// above may also be sticky ones (a bundle below /tmp/x).
Result<> check_root_owned(const fs::path& executable, const fs::path& bundle) {
    struct stat st;
    if (lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st, Sticky::DoesNotCount))
        return refuse_path(executable, "is not a file of root's that only root may write");
    auto inside = executable.lexically_relative(bundle);
    if (inside.empty() || *inside.begin() == "..")
        return refuse_path(executable, "lies outside its bundle");
    for (auto folder = executable.parent_path();; folder = folder.parent_path()) {
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st, Sticky::DoesNotCount))
            return refuse_path(folder, "is not a folder of root's that only root may write");
        if (folder == bundle)
            break;
    }
    auto parent = bundle.parent_path();
    if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st, Sticky::DoesNotCount))
        return refuse_path(parent, "is not a folder of root's that only root may write");
    for (auto folder = parent; folder.has_relative_path();) {
        folder = folder.parent_path();
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st, Sticky::Counts))
            return refuse_path(folder, "may be changed by others than root");
    }
    return {};
}

Result<fs::path> own_executable() {
    char buffer[PATH_MAX];
    auto n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return failure("cannot tell where the helper lies: " + os_error(n < 0 ? errno : ENAMETOOLONG));
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// The user the elevation program ran the helper for, as it tells: pkexec sets PKEXEC_UID, sudo SUDO_UID.
std::optional<uid_t> invoking_user() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* text = std::getenv(name);
        if (!text || !*text)
            continue;
        char* end = nullptr;
        errno = 0;
        auto value = std::strtoul(text, &end, 10);
        if (errno == 0 && *end == '\0' && text[0] >= '0' && text[0] <= '9' &&
            value < static_cast<unsigned long>(static_cast<uid_t>(-1)))
            return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

// The file's bytes, copied into this process's memory: only a regular file, opened without following a link,
// of root's or of the invoking user's, and no larger than a download may be.
Result<ByteBuffer> read_handed_file(const std::string& path, std::optional<uid_t> user) {
    auto file = open_regular_file(path.c_str());
    if (!file && file.error().is(ErrorKind::System))
        return failure("cannot open " + path + ": " + file.error());
    if (!file)
        return failure(path + " is not a regular file");
    auto& fd = file->fd;
    const auto& st = file->status;
    if (st.st_uid != 0 && (!user || st.st_uid != *user))
        return failure(path + " belongs neither to root nor to the user who asked for the installation");
    auto limit = Limits{}.archive_bytes;
    ByteBuffer bytes;
    std::vector<uint8_t> piece(1 << 20);
    while (true) {
        auto n = read(fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure("cannot read " + path + ": " + os_error(errno));
        if (n == 0)
            return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return failure(path + " is larger than " + size_text(limit));
        if (!bytes.append(piece.data(), static_cast<std::size_t>(n)))
            return failure("not enough memory for " + path);
    }
}

// The handed file copied into a file of root's that no other process can open (an unnamed file in `folder`,
// which only root may write), with the BLAKE2b-512 of the copy taken as it is written: what an archive signed
// by its digest costs the helper in memory is a buffer. None when no such file can be made there; the copy is
// then made in memory.
struct HandedCopy {
    ArchiveFile file;
    Digest digest;
};
Result<std::optional<HandedCopy>> copy_handed_file(const std::string& path, std::optional<uid_t> user,
                                                   const fs::path& folder) {
    Fd copy(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!copy)
        return std::optional<HandedCopy>();
    auto file = open_regular_file(path.c_str());
    if (!file && file.error().is(ErrorKind::System))
        return failure("cannot open " + path + ": " + file.error());
    if (!file)
        return failure(path + " is not a regular file");
    const auto& st = file->status;
    if (st.st_uid != 0 && (!user || st.st_uid != *user))
        return failure(path + " belongs neither to root nor to the user who asked for the installation");
    if (sodium_init() < 0)
        return failure("libsodium could not start");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    auto limit = Limits{}.archive_bytes;
    uint64_t size = 0;
    std::vector<uint8_t> piece(1 << 20);
    for (;;) {
        auto n = read(file->fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure("cannot read " + path + ": " + os_error(errno));
        if (n == 0)
            break;
        size += static_cast<uint64_t>(n);
        if (size > limit)
            return failure(path + " is larger than " + size_text(limit));
        for (std::size_t written = 0; written < static_cast<std::size_t>(n);) {
            auto w = write(copy.get(), piece.data() + written, static_cast<std::size_t>(n) - written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return failure("cannot copy " + path + ": " + os_error(w < 0 ? errno : ENOSPC));
            written += static_cast<std::size_t>(w);
        }
        crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(n));
    }
    HandedCopy handed{ArchiveFile{std::move(copy), size}, {}};
    crypto_generichash_final(&state, handed.digest.data(), handed.digest.size());
    return std::optional<HandedCopy>(std::move(handed));
}

// Only the bundle this helper lies in, named as the caller found it (from its own program's path): the
// helper of one copy never exchanges another copy's bundles.
Result<> go_back_as_root(const BundleTarget& target, const std::string& asked) {
    if (fs::path(asked).lexically_normal() != target.bundle)
        return failure("refusing to go back: " + asked + " is not the bundle this helper belongs to, " +
                       target.bundle.string());
    TRY(exchange_back(target));
    return {};
}

} // namespace

Result<> run_helper(const HelperConfig& config, const HelperRequest& request, const InstallOptions& options) {
    if (geteuid() != 0)
        return failure("the installation helper runs only as root, through the elevation program");
    auto executable = TRY(own_executable());
    auto bundle = TRY(bundle::bundle_path_of(executable.string()));
    BundleTarget target{bundle, executable.parent_path() / config.program, config.identifier,
                        config.app_name};
    TRY(check_root_owned(executable, bundle));
    TRY(check_release_bundle(target));
    if (request.kind == HelperRequest::Kind::GoBack)
        return go_back_as_root(target, request.file);

    // A local user must not roll a shared bundle back to an older signed release.
    auto own = TRY(parse_version(config.version));
    auto offered = parse_version(request.version);
    if (!offered)
        return failure("the offered version `" + request.version + "` is not a version");
    if (compare(*offered, own) != std::strong_ordering::greater)
        return failure("the offered version " + offered->text() + " is not newer than the installed " +
                       own.text());
    if (request.kind == HelperRequest::Kind::Delta && request.from_version != own.text())
        return failure("the delta applies to " + request.from_version + ", not to the installed " +
                       own.text());

    auto user = invoking_user();
    if (request.signatures.empty())
        return failure("no signature was given");
    // Signatures of the digest verify a copy in a file of root's; one of the whole file needs it in memory.
    std::optional<HandedCopy> copy;
    if (std::ranges::all_of(request.signatures, signature_uses_digest))
        copy = TRY(copy_handed_file(request.file, user, bundle.parent_path()));
    ByteBuffer bytes;
    if (!copy)
        bytes = TRY(read_handed_file(request.file, user));
    // What the caller says it offers: the signature, made by one of this helper's own keys, must vouch for
    // it.
    Offer offer;
    offer.version = *offered;
    offer.platform_key = request.platform;
    offer.current_version = own.text();
    Artifact signed_file{"",
                         request.signatures.front(),
                         {request.signatures.begin() + 1, request.signatures.end()},
                         std::nullopt};
    Trust trust{config.trusted_pubkeys, config.app_name};
    if (request.kind == HelperRequest::Kind::Delta) {
        offer.delta = std::move(signed_file);
        auto delta = TRY(copy ? verify_delta_file(std::move(copy->file), copy->digest, offer, trust)
                              : verify_delta(std::move(bytes), nullptr, offer, trust));
        return install_delta_as_root(target, delta, user, options);
    }
    offer.archive = std::move(signed_file);
    auto archive = TRY(copy ? verify_archive_file(std::move(copy->file), copy->digest, offer, trust)
                            : verify_archive(std::move(bytes), nullptr, offer, trust));
    return install_update_as_root(target, archive, user, options);
}

} // namespace quorbel::updater
