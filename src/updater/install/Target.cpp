// The bundle an installation replaces, and the program its new version must hold.
#include "updater/install/Target.h"

#include "base/Fd.h"
#include "platform/bundle/Bundle.h"
#include "updater/check/SemVer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quorbel::updater {

namespace fs = std::filesystem;

// A failure of bundle_path_of is passed on as it is. `executable` is kept as given, because
// is_contents_layout() and check_relaunch_program() later compare it with the bundle path by its
// text.
Result<BundleTarget> bundle_target_of(const std::string& executable, std::string identifier,
                                      std::string app_name) {
    auto path = TRY(bundle::bundle_path_of(executable));
    return BundleTarget{std::move(path), executable, std::move(identifier), std::move(app_name)};
}

std::optional<InstalledRelease> installed_release(const BundleTarget& target) {
    // lstat does not follow a link, so a symbolic link at the bundle path counts as no
    // installation, even when it leads to a folder.
    struct stat st;
    if (lstat(target.bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    InstalledRelease installed{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               std::nullopt};
    auto release = bundle::read_release_file(
        bundle::marker_folder(target.bundle, is_contents_layout(target)) / bundle::release_file_name);
    // A missing or unreadable release file is no failure here: the version stays empty, and device
    // and inode still tell one folder from another.
    if (release)
        installed.version = release->version;
    return installed;
}

// For /opt/App/Contents/MacOS/app the parent is /opt/App/Contents/MacOS, and two steps further up
// stands /opt/App, which must equal the bundle path. Paths are compared as text, without looking
// at the disk, so both must be spelled alike.
bool is_contents_layout(const BundleTarget& target) {
    auto macos = target.executable.parent_path();
    return bundle::is_contents_macos(macos) && macos.parent_path().parent_path() == target.bundle;
}

Result<> check_release_bundle(const BundleTarget& target) {
    // Stays false for a path refused below, so that such a path ends in the same failure as a
    // folder without the right marker. A path with a trailing slash has no last name and is
    // refused too.
    bool ours = false;
    // The root or a path without a last name is never a bundle, whatever it holds.
    if (target.bundle.has_filename() && target.bundle.has_parent_path() &&
        target.bundle != target.bundle.root_path())
        ours = is_contents_layout(target)
                   ? bundle::contents_bundle_named(target.bundle, target.identifier)
                   : bundle::marker_names(target.bundle / bundle::marker_name, target.identifier);
    if (!ours)
        return failure(target.app_name +
                       " is not installed from a release bundle, so it cannot replace itself: " +
                       target.bundle.string() + " is not a bundle of " + target.identifier +
                       ". Nothing was changed; install a release bundle to get updates.");
    return {};
}

namespace {

constexpr std::size_t paths_shown = 5;

// "`a`, `b` and 3 more".
std::string some_of(const std::vector<std::string>& paths) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < paths_shown; ++i) {
        // " and " comes before the last path of the whole list, not before the last one shown.
        // Five paths end in "`d` and `e`"; with seven, the fifth still follows a comma and the
        // text ends in " and 2 more".
        if (i > 0)
            text += i + 1 == paths.size() ? " and " : ", ";
        text += "`" + paths[i] + "`";
    }
    if (paths.size() > paths_shown)
        text += " and " + std::to_string(paths.size() - paths_shown) + " more";
    return text;
}

} // namespace

Result<> check_only_application_files(const BundleTarget& target, const std::vector<std::string>* new_tree) {
    bool contents = is_contents_layout(target);
    auto release =
        bundle::read_release_file(bundle::marker_folder(target.bundle, contents) / bundle::release_file_name);
    // The paths that may be replaced, written relative to the bundle as unknown_paths() hands them
    // to the test below.
    std::set<std::string> known;
    // A bundle that another bundler made lists nothing; by the platform's rule its Contents folder is all the
    // application's, and only what lies beside that folder may be the user's.
    bool contents_are_known = false;
    if (release) {
        // A release file settles the question alone: `new_tree` is not consulted, so a file that
        // only the new version brings still counts as unknown in the installed folder.
        known.insert(release->paths.begin(), release->paths.end());
    } else {
        // Success here means only that nothing could be compared yet. The caller has to ask again
        // with the unpacked tree's paths before it replaces the folder.
        if (!new_tree)
            return {};
        auto earlier =
            bundle::earlier_release_paths(contents, target.identifier, target.executable.filename().string());
        known.insert(earlier.begin(), earlier.end());
        // Without a list, a path that the new version also holds is taken for the application's
        // own, in addition to those that earlier releases are known to have made.
        known.insert(new_tree->begin(), new_tree->end());
        if (contents) {
            auto info = bundle::read_info_plist(target.bundle / "Contents/Info.plist");
            // An unreadable Info.plist or one without an identifier leaves this false, and files
            // in Contents must then be found in `known` like the others.
            contents_are_known = info && info->identifier == target.identifier;
        }
    }
    auto unknown = bundle::unknown_paths(target.bundle, [&](const std::string& path) {
        // The slash belongs to the prefix: "Contents/Resources/a" is covered, while
        // "Contents.old/a" beside the folder is not.
        return known.contains(path) || (contents_are_known && path.starts_with("Contents/"));
    });
    if (unknown.empty())
        return {};
    auto folder = target.bundle.string();
    return failure(
        target.app_name + " cannot replace itself: " + folder + " holds " +
        (unknown.size() == 1 ? "a file that is" : std::to_string(unknown.size()) + " files that are") +
        " not part of " + target.app_name + ": " + some_of(unknown) +
        ". An update replaces the whole folder, so nothing was changed. To get updates, move " +
        (unknown.size() == 1 ? "it" : "them") + " out of " + folder + ", or reinstall " + target.app_name +
        " into a folder of its own.");
}

namespace {

// `why` is set into the middle of a sentence, so it starts in lower case and carries no full stop
// of its own.
std::string cannot_install(const std::string& why) {
    return "The update cannot be installed: " + why + ". Nothing was changed.";
}

// The processors a platform key may name ("linux-x86_64"), with the ELF machine their programs are built for.
struct Processor {
    std::string_view name;
    uint16_t machine;
};
// Read in both directions: processor_of_key() goes from name to machine, machine_name() from
// machine to name.
constexpr Processor processors[] = {
    {"x86_64", EM_X86_64}, {"aarch64", EM_AARCH64}, {"i686", EM_386}, {"armv7", EM_ARM}};

// Compares whole parts between dashes. "linux-x86_64" gives "linux" from 0 to 5, which matches
// nothing, then "x86_64" from 6 to 12, which does. Null when no part names a known processor, as
// for an empty key.
const Processor* processor_of_key(std::string_view platform_key) {
    for (std::size_t start = 0; start <= platform_key.size();) {
        // find() gives npos for the last part. Cut down to the size, it makes `start` pass the end
        // and the loop stop; npos + 1 would wrap to 0 and begin again.
        auto end = std::min(platform_key.find('-', start), platform_key.size());
        auto part = platform_key.substr(start, end - start);
        for (const auto& processor : processors)
            if (part == processor.name)
                return &processor;
        start = end + 1;
    }
    return nullptr;
}

std::string machine_name(uint16_t machine) {
    for (const auto& processor : processors)
        if (processor.machine == machine)
            return std::string(processor.name);
    return "another processor (ELF machine " + std::to_string(machine) + ")";
}

// The ELF machine of the program `name` in `tree`'s Contents/MacOS: opened without following a link at any
// step and without blocking, a regular file only; none for anything else or a file without an ELF header.
std::optional<uint16_t> elf_machine_in(const fs::path& tree, const std::string& name) {
    Fd top(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top)
        return std::nullopt;
    // Each step opens relative to the folder descriptor just obtained, so renaming a folder on the
    // way cannot lead the later steps elsewhere.
    Fd contents(openat(top.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents)
        return std::nullopt;
    Fd macos(openat(contents.get(), "MacOS", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!macos)
        return std::nullopt;
    // Without O_NONBLOCK, opening a named pipe would wait for a writer. The fstat below asks the
    // open descriptor, so the type is checked on the very file that is read.
    Fd program(openat(macos.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!program || fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // e_ident (16 bytes), e_type (2), e_machine (2), the same offsets in both classes.
    unsigned char header[20];
    std::size_t got = 0;
    // pread may give fewer bytes than asked, so reading goes on until all 20 are there. An end of
    // file before that gives 0 and means no ELF header.
    while (got < sizeof header) {
        auto n = pread(program.get(), header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0 ||
        (header[EI_CLASS] != ELFCLASS32 && header[EI_CLASS] != ELFCLASS64))
        return std::nullopt;
    // e_machine lies at 16 + 2 = 18 in the file's own byte order. For EM_X86_64, which is 62, a
    // little-endian file holds 62, 0 and a big-endian one 0, 62; both branches give 62, whatever
    // order this machine uses.
    if (header[EI_DATA] == ELFDATA2LSB)
        return static_cast<uint16_t>(header[18] | header[19] << 8);
    if (header[EI_DATA] == ELFDATA2MSB)
        return static_cast<uint16_t>(header[18] << 8 | header[19]);
    return std::nullopt;
}

// A bundle in the Contents/MacOS layout that another bundler made states which release it is the platform's
// way, in Contents/Info.plist: it must say all that a release file says.
Result<> check_offered_info_plist(const BundleTarget& target, const fs::path& tree, std::string_view version,
                                  std::string_view platform_key) {
    auto info = bundle::read_info_plist(tree / "Contents/Info.plist");
    if (!info)
        return failure(cannot_install("the new version does not say which release it is (its bundle has "
                                      "neither " +
                                      std::string(bundle::release_file_name) +
                                      " nor a readable Contents/Info.plist)"));
    if (!info->identifier)
        return failure(cannot_install("the new version does not say which application it is (its Info.plist "
                                      "has no CFBundleIdentifier)"));
    if (*info->identifier != target.identifier)
        return failure(cannot_install("the new version is " + *info->identifier +
                                      " by its Info.plist, but the server offers it as " +
                                      target.identifier));
    if (!info->version)
        return failure(cannot_install("the new version does not say which version it is (its Info.plist has "
                                      "no CFBundleShortVersionString)"));
    // As the manifest's version: leading "v"s aside, equal in the updater's order, build metadata included.
    std::string_view stated = *info->version;
    // "v1.4.0" is compared as "1.4.0". Only the local view is shortened; the failure text below
    // still shows what Info.plist says.
    while (stated.starts_with('v'))
        stated.remove_prefix(1);
    auto theirs = parse_version(stated);
    auto offered = parse_version(version);
    // A version that cannot be parsed, on either side, counts as a mismatch.
    if (!theirs || !offered || compare(*theirs, *offered) != std::strong_ordering::equal)
        return failure(cannot_install("the new version is " + *info->version +
                                      " by its Info.plist, but the server offers it as " +
                                      std::string(version)));
    if (!info->executable)
        return failure(cannot_install("the new version does not say which program it starts (its Info.plist "
                                      "has no CFBundleExecutable)"));
    const auto& name = *info->executable;
    auto shown = "`Contents/MacOS/" + name + "`";
    auto processor = processor_of_key(platform_key);
    // Without a processor to expect, the program could not be compared with anything, so the
    // release is refused before its file is opened.
    if (!processor)
        return failure(cannot_install("the server offers the new version for " + std::string(platform_key) +
                                      ", whose processor its program " + shown +
                                      " cannot be checked against, and its bundle has no " +
                                      std::string(bundle::release_file_name)));
    std::optional<uint16_t> machine;
    // The name must be a single path component. O_NOFOLLOW guards only the last component, so a
    // name such as "a/b" could pass through a link on its way. A refused name leaves `machine`
    // empty and ends in the failure below.
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos)
        machine = elf_machine_in(tree, name);
    if (!machine)
        return failure(cannot_install("the program the new version's Info.plist names, " + shown +
                                      ", is not a program file for " + std::string(processor->name)));
    if (*machine != processor->machine)
        return failure(cannot_install("the new version's program " + shown + " is built for " +
                                      machine_name(*machine) + ", but the server offers it for " +
                                      std::string(platform_key)));
    return {};
}

} // namespace

Result<> check_offered_release(const BundleTarget& target, const fs::path& tree, std::string_view version,
                               std::string_view platform_key) {
    // The layout is that of the installed bundle, not of the new tree: the release file is looked
    // for where the present layout keeps it.
    bool contents = is_contents_layout(target);
    auto release =
        bundle::read_release_file(bundle::marker_folder(tree, contents) / bundle::release_file_name);
    // A release file takes precedence; Info.plist is asked only when none could be read.
    if (!release && contents)
        return check_offered_info_plist(target, tree, version, platform_key);
    if (!release)
        return failure(cannot_install("the new version does not say which release it is (its bundle has no " +
                                      std::string(bundle::release_file_name) + ")"));
    // The version must match here character for character, unlike the one from Info.plist, which
    // is parsed and compared by the updater's order.
    if (release->identifier == target.identifier && release->version == version &&
        release->platform == platform_key)
        return {};
    // An empty field is shown as "?", so the sentence does not have a gap where the name should
    // be.
    auto shown = [](const std::string& value) { return value.empty() ? std::string("?") : value; };
    return failure(cannot_install("the new version is " + shown(release->identifier) + " " +
                                  shown(release->version) + " for " + shown(release->platform) +
                                  ", but the server offers it as " + target.identifier + " " +
                                  std::string(version) + " for " + std::string(platform_key)));
}

Result<> check_relaunch_program(const BundleTarget& target, const fs::path& tree) {
    // The program's place is carried over from the installed bundle: /opt/app/bin/app in /opt/app
    // is "bin/app", looked for as bin/app below `tree`. relaunch_program() then has the last word
    // on which file is started.
    auto relative = target.executable.lexically_relative(target.bundle);
    auto program = fs::path(bundle::relaunch_program((tree / relative).string())).lexically_normal();
    auto inside = program.lexically_relative(tree);
    auto shown = inside.empty() ? program.string() : inside.string();
    // The path was normalised first, so a ".." in its middle cannot hide: with the tree /t,
    // /t/../x becomes /x, which is "../x" seen from /t and is refused.
    if (inside.empty() || *inside.begin() == "..")
        return failure("The update cannot be installed: the program a restart would start, `" +
                       program.string() + "`, lies outside the new version. Nothing was changed.");
    struct stat st;
    // stat follows links, so the type and mode tested next are those of the file a link leads to.
    if (stat(program.c_str(), &st) != 0)
        return failure("The update cannot be installed: the program a restart would start, `" + shown +
                       "`, is missing from the new version. Nothing was changed.");
    // The mode bits show whether anyone may execute the file; access() asks the system whether
    // this process's real user may.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || access(program.c_str(), X_OK) != 0)
        return failure("The update cannot be installed: the program a restart would start, `" + shown +
                       "`, is not an executable file in the new version. Nothing was changed.");
    return {};
}

} // namespace quorbel::updater
