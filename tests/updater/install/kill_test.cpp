// An installation killed (SIGKILL) before each of its file-system steps, on every path: the atomic exchange,
// the two-step swap, and both in the installation helper. Afterwards the bundle path holds the complete old
// or the complete new bundle, byte for byte, and the next start (or the next helper) leaves no working folder
// behind. And what a user hands the helper, changed after the user's own checks, never becomes the bundle.
#include "updater/DeltaSupport.h"
#include "updater/HelperSupport.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/install/Extract.h"
#include "updater/install/Helper.h"
#include "updater/install/Install.h"
#include "updater/install/Kept.h"

#include <map>
#include <optional>
#include <sys/stat.h>

using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

constexpr const char* identifier = "app.quorbel.desktop";

// Every entry below `root` with its kind, mode, owner and bytes (or link target); empty when `root` is
// missing.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error)))
        return entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        struct stat st;
        lstat(it->path().c_str(), &st);
        auto line =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode))
            line += " " + read_text(it->path());
        else if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(it->path()).string();
        entries[it->path().lexically_relative(root).string()] = line;
    }
    return entries;
}

std::vector<std::string> working_folders(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("orvix_"))
            found.push_back(entry.path().filename());
    }
    return found;
}

// The folders with a kept bundle's name.
std::vector<std::string> kept_folders(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".QuorBel-previous-") && entry.is_directory())
            found.push_back(name);
    }
    return found;
}

BundleTarget target_of(const fs::path& bundle) {
    return {bundle, bundle / "quorbel", identifier, "QuorBel"};
}

fs::path old_bundle(const fs::path& parent) {
    auto bundle = parent / "QuorBel";
    fs::create_directories(bundle / "data/deep");
    write_text(bundle / "quorbel", "old program");
    write_text(bundle / "data/deep/old-only", std::string(200000, 'o'));
    write_text(bundle / ".bundle-identifier", std::string(identifier) + "\n");
    write_text(bundle / ".bundle-release", release_file({".bundle-identifier", ".bundle-release", "data",
                                                         "data/deep", "data/deep/old-only", "quorbel"},
                                                        "0.1.10"));
    return bundle;
}

// The old bundle as a shared installation holds it: with the helper beside the program, root's, in the group
// `group`.
fs::path old_shared_bundle(const fs::path& parent, gid_t group) {
    auto bundle = old_bundle(parent);
    add_helper(bundle);
    write_text(bundle / ".bundle-release",
               release_file({".bundle-identifier", ".bundle-release", "data", "data/deep",
                             "data/deep/old-only", "quorbel", "quorbel-install"},
                            "0.1.10"));
    EXPECT_EQ(shell("chown -R 0:" + std::to_string(group) + " '" + bundle.string() + "'"), 0);
    return bundle;
}

const std::vector<TarEntry> update_entries = released({
    dir_entry("QuorBel/"),
    file_entry("QuorBel/.bundle-identifier", std::string(identifier) + "\n"),
    file_entry("QuorBel/quorbel", "new program", 0755),
    dir_entry("QuorBel/lib/", 0750),
    file_entry("QuorBel/lib/big.bin", std::string(3 << 20, 'n')),
    symlink_entry("QuorBel/lib/current", "big.bin"),
});
const std::string update_archive = make_tar_gz(update_entries);

// The same new bundle as a delta from old_bundle().
const std::string update_delta = [] {
    DeltaBuilder delta;
    delta.keep(".bundle-identifier", std::string(identifier) + "\n")
        .patch("quorbel", "old program", "new program", 0755)
        .dir("lib", 0750)
        .add("lib/big.bin", std::string(3 << 20, 'n'))
        .link("lib/current", "big.bin")
        .add(".bundle-release", update_entries.back().data)
        .remove("data")
        .remove("data/deep")
        .remove("data/deep/old-only");
    return delta.bytes();
}();

// The same update for a shared bundle: the new release holds the helper too.
const std::vector<TarEntry>& shared_update_entries() {
    static const auto entries = released({
        dir_entry("QuorBel/"),
        file_entry("QuorBel/.bundle-identifier", std::string(identifier) + "\n"),
        file_entry("QuorBel/quorbel", "new program", 0755),
        file_entry("QuorBel/quorbel-install", helper_bytes(), 0755),
        dir_entry("QuorBel/lib/", 0750),
        file_entry("QuorBel/lib/big.bin", std::string(3 << 20, 'n')),
        symlink_entry("QuorBel/lib/current", "big.bin"),
    });
    return entries;
}
const std::string& shared_update_archive() {
    static const auto archive = make_tar_gz(shared_update_entries());
    return archive;
}
const std::string& shared_update_delta() {
    static const auto bytes = [] {
        DeltaBuilder delta;
        delta.keep(".bundle-identifier", std::string(identifier) + "\n")
            .patch("quorbel", "old program", "new program", 0755)
            .keep("quorbel-install", helper_bytes(), 0755)
            .dir("lib", 0750)
            .add("lib/big.bin", std::string(3 << 20, 'n'))
            .link("lib/current", "big.bin")
            .add(".bundle-release", shared_update_entries().back().data)
            .remove("data")
            .remove("data/deep")
            .remove("data/deep/old-only");
        return delta.bytes();
    }();
    return bytes;
}

// A Contents/MacOS bundle as another bundler makes it, without a release file: the installed 0.1.10 and the
// archive of 0.2.0, which says which release it is in its Info.plist.
fs::path old_bundler_bundle(const fs::path& parent) {
    auto bundle = parent / "QuorBel.app";
    fs::create_directories(bundle / "Contents/MacOS");
    write_text(bundle / "Contents/MacOS/quorbel", "old program");
    write_text(bundle / "Contents/Info.plist", plist_of(bundler_plist_keys("0.1.10")));
    return bundle;
}
BundleTarget bundler_target_of(const fs::path& bundle) {
    return {bundle, bundle / "Contents/MacOS/quorbel", identifier, "QuorBel"};
}
const std::string bundler_archive = [] {
    auto entries =
        bundler_release(plist_of(bundler_plist_keys()), elf_program(0x3e, std::string(3 << 20, 'n')));
    return make_tar_gz(entries);
}();

// How the new bundle comes: unpacked from the archive, built from the old one and a delta, or unpacked from
// another bundler's archive over its earlier release.
enum class Way { Archive, Delta, Bundler };

// The bundle as a finished installation of `archive` leaves it, made once in a folder of its own; its entries
// owned by `uid`:`gid` when given.
std::map<std::string, std::string> new_bundle(std::optional<std::pair<uid_t, gid_t>> owner = {},
                                              const std::string& archive = update_archive) {
    TempDir dir;
    EXPECT_TRUE(extract_archive(bytes_of(archive), dir.path()));
    chmod(dir.path().c_str(), 0755);
    auto entries = contents(dir.path());
    if (owner) {
        for (auto& [path, line] : entries) {
            auto first = line.find(' ');
            auto second = line.find(' ', first + 1);
            auto rest = second == std::string::npos ? std::string() : line.substr(second);
            line = line.substr(0, first) + " " + std::to_string(owner->first) + ":" +
                   std::to_string(owner->second) + rest;
        }
    }
    return entries;
}

struct Killed {
    bool by_sigkill;
    int exit_status;
};

// Runs the installation in a child process (as the test user when `as_user`) that kills itself before `at`.
Killed install_killed_at(const BundleTarget& target, bool exchange, bool as_user, InstallStep at, Way way) {
    auto archive = verified(way == Way::Bundler ? bundler_archive : update_archive);
    auto delta = verified_delta(update_delta);
    pid_t pid = fork();
    if (pid == 0) {
        if (as_user && !become_test_user())
            _exit(2);
        InstallOptions options;
        options.atomic_exchange = exchange;
        options.before_step = [at](InstallStep step) {
            if (step == at)
                raise(SIGKILL);
        };
        auto result = way == Way::Delta ? install_delta(target, delta, {}, options)
                                        : install_update(target, archive, {}, options);
        _exit(result ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string name_of(InstallStep step) {
    return std::string(install_step_name(step));
}

} // namespace

// Also as a user (root passes every permission check) with a read-only bundle folder, which the two-step swap
// must move aside and the next start must put back or remove.
TEST(KillDuringInstall, AtEveryStepOfTheExchangeAndTheTwoStepSwap) {
    using S = InstallStep;
    const std::vector<InstallStep> exchange_steps = {
        S::CreateWorkingFolder, S::Unpack,     S::Flush, S::Exchange, S::PersistSwap,
        S::RemovePrevious,      S::RecordKept, S::Keep,  S::RemoveOld};
    const std::vector<InstallStep> two_steps = {
        S::CreateWorkingFolder, S::Unpack,         S::Flush,      S::MoveAside, S::MoveIn,
        S::PersistSwap,         S::RemovePrevious, S::RecordKept, S::Keep,      S::RemoveOld};
    struct Path {
        bool exchange;
        bool read_only_as_user;
        const std::vector<InstallStep>& steps;
    };
    const Path paths[] = {
        {true, false, exchange_steps},
        {false, false, two_steps},
        {true, true, exchange_steps},
        {false, true, two_steps},
    };
    for (auto way : {Way::Archive, Way::Delta, Way::Bundler})
        for (const auto& [exchange, as_user, steps] : paths) {
            const auto& archive = way == Way::Bundler ? bundler_archive : update_archive;
            auto fresh =
                as_user ? new_bundle(std::pair(test_user(), test_user()), archive) : new_bundle({}, archive);
            auto made = way == Way::Bundler ? old_bundler_bundle : old_bundle;
            auto target = way == Way::Bundler ? bundler_target_of : target_of;
            bool swapped = false;
            for (auto step : steps) {
                SCOPED_TRACE(std::string(way == Way::Delta     ? "by delta, "
                                         : way == Way::Bundler ? "another bundler's, "
                                                               : "") +
                             (exchange ? "exchange" : "two steps") + (as_user ? ", as a user" : "") +
                             ", killed before: " + name_of(step));
                TempDir dir;
                auto bundle = made(dir.path());
                if (as_user) {
                    give_to_test_user(dir.path());
                    chmod(bundle.c_str(), 0555);
                }
                auto old = contents(bundle);
                auto killed = install_killed_at(target(bundle), exchange, as_user, step, way);
                ASSERT_TRUE(killed.by_sigkill) << "exit status " << killed.exit_status;

                swapped = swapped || step == S::PersistSwap;
                auto now = contents(bundle);
                if (step == S::MoveIn) {
                    // The one moment of the two-step swap when the path stands empty; the old bundle is whole
                    // aside.
                    EXPECT_TRUE(now.empty());
                } else {
                    EXPECT_EQ(now, swapped ? fresh : old);
                }

                // The next start: the updater cleans up (and puts the old bundle back if the path stood
                // empty).
                auto next_start = [&] {
                    clean_interrupted_installs(target(bundle));
                    return std::string();
                };
                EXPECT_EQ(as_user ? as_test_user(next_start).messages : next_start(), "");
                EXPECT_EQ(working_folders(dir.path()), std::vector<std::string>{});
                EXPECT_EQ(contents(bundle), swapped ? fresh : old);

                // The old bundle is kept, whole, once the installation has moved it to its kept name; a kill
                // before that leaves the update without a way back, and nothing of the attempt.
                bool kept = step == S::RemoveOld;
                auto kept_folder = dir.path() / ("." + bundle.filename().string() + "-previous-0.1.10");
                const std::map<std::string, std::string> nothing;
                EXPECT_EQ(contents(kept_folder), kept ? old : nothing);
                auto kept_now = [&] {
                    auto release = kept_release(target(bundle));
                    return release ? release->folder.string() : std::string("none");
                };
                EXPECT_EQ(as_user ? as_test_user(kept_now).outcome : kept_now(),
                          kept ? kept_folder.string() : "none");
            }
        }
}

TEST(KillDuringInstall, AtEveryStepOfTheHelper) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    // The shared bundle is root's with a group of its own, which the new one gets too.
    constexpr gid_t group = 1234;
    auto fresh = new_bundle(std::pair(uid_t(0), group), shared_update_archive());
    using S = InstallStep;
    // Nothing: the helper runs to its end.
    const std::vector<std::optional<InstallStep>> exchange_steps = {
        S::CreateWorkingFolder, S::Unpack,     S::Flush, S::Exchange,  S::PersistSwap,
        S::RemovePrevious,      S::RecordKept, S::Keep,  S::RemoveOld, std::nullopt};
    const std::vector<std::optional<InstallStep>> two_steps = {
        S::CreateWorkingFolder, S::Unpack,     S::Flush, S::MoveAside, S::MoveIn,   S::PersistSwap,
        S::RemovePrevious,      S::RecordKept, S::Keep,  S::RemoveOld, std::nullopt};
    auto archive_signatures = verified(shared_update_archive()).signatures();
    auto delta_signatures = verified_delta(shared_update_delta()).signatures();
    for (auto way : {Way::Archive, Way::Delta})
        for (bool exchange : {true, false}) {
            bool swapped = false;
            for (auto step : exchange ? exchange_steps : two_steps) {
                SCOPED_TRACE(std::string(way == Way::Delta ? "by delta, " : "") +
                             (exchange ? "exchange" : "two steps") +
                             ", killed before: " + (step ? name_of(*step) : "nothing"));
                TempDir dir, handed;
                auto bundle = old_shared_bundle(dir.path(), group);
                auto old = contents(bundle);
                // The file as the user's installation hands it over.
                HelperRequest archive_request{HelperRequest::Kind::Archive,
                                              (handed / "archive").string(),
                                              "0.2.0",
                                              "linux-x86_64",
                                              "",
                                              archive_signatures};
                write_text(archive_request.file, shared_update_archive());
                auto request = archive_request;
                if (way == Way::Delta) {
                    request = {HelperRequest::Kind::Delta,
                               (handed / "delta").string(),
                               "0.2.0",
                               "linux-x86_64",
                               "0.1.10",
                               delta_signatures};
                    write_text(request.file, shared_update_delta());
                }
                std::vector<std::string> env{invoked_by(test_uid)};
                if (!exchange)
                    env.push_back("QUORBEL_INSTALL_TWO_STEP=1");
                if (step)
                    env.push_back(std::string("QUORBEL_INSTALL_KILL_AT=") + name_of(*step));
                auto run = run_helper_binary(helper_argv(bundle / "quorbel-install", request), env);
                if (step) {
                    EXPECT_TRUE(!run.exited && run.status == SIGKILL) << run.status << " " << run.messages;
                } else {
                    EXPECT_TRUE(run.exited && run.status == 0) << run.messages;
                }

                swapped = swapped || !step || *step == S::PersistSwap;
                auto now = contents(bundle);
                if (step == S::MoveIn) {
                    // The one moment of the two-step swap when the path stands empty; the old bundle is whole
                    // aside, and a start of the program puts it back (the helper runs only from the bundle).
                    EXPECT_TRUE(now.empty());
                    clean_interrupted_installs(target_of(bundle));
                    EXPECT_EQ(contents(bundle), old);
                } else {
                    EXPECT_EQ(now, swapped ? fresh : old);
                }

                // The next helper removes what the killed one left and installs.
                auto next = run_helper_binary(helper_argv(bundle / "quorbel-install", archive_request),
                                              {invoked_by(test_uid)});
                EXPECT_TRUE(next.exited && next.status == 0) << next.messages;
                EXPECT_EQ(contents(bundle), fresh);
                EXPECT_EQ(working_folders(dir.path()), std::vector<std::string>{});
                // One bundle is kept, whole: the one the next helper replaced.
                auto kept = swapped ? ".QuorBel-previous-0.2.0" : ".QuorBel-previous-0.1.10";
                EXPECT_EQ(kept_folders(dir.path()), std::vector<std::string>{kept});
                EXPECT_EQ(contents(dir.path() / kept), swapped ? fresh : old);
            }
        }
}

// A kill before each step of the exchange back, and none: the bundle path holds one whole release and the
// other stands whole beside it as the kept one, so that the next start leaves both as they are and the same
// exchange goes on from there.
TEST(KillDuringExchangeBack, AtEveryStepOneReleaseStandsAndTheOtherIsKept) {
    using B = BackStep;
    const std::optional<BackStep> steps[] = {B::Check, B::Exchange, B::Flush, B::Rename, std::nullopt};
    for (auto step : steps) {
        SCOPED_TRACE(std::string("killed before: ") +
                     (step ? std::string(back_step_name(*step)) : "nothing"));
        TempDir dir;
        auto bundle = old_bundle(dir.path());
        auto old = contents(bundle);
        auto installed = install_update(target_of(bundle), verified(update_archive), {});
        ASSERT_TRUE(installed) << installed.error();
        auto fresh = contents(bundle);
        pid_t pid = fork();
        if (pid == 0) {
            ExchangeBackOptions options;
            options.before_step = [step](BackStep at) {
                if (step && at == *step)
                    raise(SIGKILL);
            };
            _exit(exchange_back(target_of(bundle), options) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (step) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        bool exchanged = !step || *step == B::Flush || *step == B::Rename;
        auto both_whole = [&] {
            EXPECT_EQ(contents(bundle), exchanged ? old : fresh);
            auto kept = kept_release(target_of(bundle));
            ASSERT_TRUE(kept);
            EXPECT_EQ(contents(kept->folder), exchanged ? fresh : old);
            EXPECT_EQ(kept->version.value_or("?"), exchanged ? "0.2.0" : "0.1.10");
        };
        both_whole();
        EXPECT_TRUE(clean_interrupted_installs(target_of(bundle)).empty());
        EXPECT_EQ(working_folders(dir.path()), std::vector<std::string>{});
        both_whole();
        auto again = exchange_back(target_of(bundle));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(contents(bundle), exchanged ? fresh : old);
    }
}

// The user verified and checked the update; before the helper runs, another process of the user's changes
// what was handed over. The bundle stays the old one or becomes the genuine new one, never the changed bytes.
TEST(HelperHandover, WhatChangesAfterTheUsersChecksNeverBecomesTheBundle) {
    if (auto why = helper_unavailable())
        GTEST_SKIP() << *why;
    auto genuine = shared_update_archive();
    // The same bundle with another program: what a user would like root to install.
    auto changed = [&] {
        auto entries = shared_update_entries();
        entries[2].data = "changed program";
        return make_tar_gz(entries);
    }();
    // An earlier release, genuinely signed with the trusted key.
    auto earlier = make_tar_gz(released(
        {dir_entry("QuorBel/"), file_entry("QuorBel/.bundle-identifier", std::string(identifier) + "\n"),
         file_entry("QuorBel/quorbel", "earlier program", 0755),
         file_entry("QuorBel/quorbel-install", helper_bytes(), 0755)},
        "0.1.5"));
    auto earlier_signature =
        test_signing_key().sign(earlier, MinisignKey::Legacy::No, "QuorBel 0.1.5 linux-x86_64");
    auto earlier_unsigned_comment = test_signing_key().sign(earlier);
    using Argv = std::vector<std::string>;
    auto set = [](Argv& argv, const std::string& option, const std::string& value) {
        for (std::size_t i = 1; i + 1 < argv.size(); ++i)
            if (argv[i] == option)
                argv[i + 1] = value;
    };
    struct Row {
        const char* name;
        std::function<void(Argv&)> change;
        bool installed; // the genuine new bundle; otherwise the old one stays
    };
    const Row rows[] = {
        {"nothing changes", [](Argv&) {}, true},
        {"the archive file's bytes", [&](Argv& argv) { write_text(argument_of(argv, "--archive"), changed); },
         false},
        {"the archive file's bytes, appended to",
         [&](Argv& argv) { write_text(argument_of(argv, "--archive"), genuine + "more"); }, false},
        {"the unpacked tree in the temp folder",
         [&](Argv& argv) {
             auto tree = fs::path(argument_of(argv, "--archive")).parent_path();
             write_text(tree / "quorbel", "changed program");
         },
         true},
        {"the archive file, now a link to a genuine copy",
         [&](Argv& argv) {
             auto file = argument_of(argv, "--archive");
             write_text(file + ".copy", genuine);
             fs::remove(file);
             fs::create_symlink(file + ".copy", file);
         },
         false},
        {"the archive file, now another user's",
         [&](Argv& argv) { EXPECT_EQ(chown(argument_of(argv, "--archive").c_str(), 1234, 1234), 0); }, false},
        {"an earlier signed release, offered as itself",
         [&](Argv& argv) {
             write_text(argument_of(argv, "--archive"), earlier);
             set(argv, "--version", "0.1.5");
             set(argv, "--signature", earlier_signature);
         },
         false},
        {"an earlier signed release, offered as the new one",
         [&](Argv& argv) {
             write_text(argument_of(argv, "--archive"), earlier);
             set(argv, "--signature", earlier_signature);
         },
         false},
        {"an earlier release signed without naming it, offered as the new one",
         [&](Argv& argv) {
             write_text(argument_of(argv, "--archive"), earlier);
             set(argv, "--signature", earlier_unsigned_comment);
         },
         false},
    };
    auto fresh = new_bundle(std::pair(uid_t(0), gid_t(0)), genuine);
    auto archive = verified(genuine);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        chmod(dir.path().c_str(), 0755); // the user may read the bundle's folder, not write it
        auto bundle = old_shared_bundle(dir.path(), 0);
        auto old = contents(bundle);
        auto outcome = install_as_user(
            [&](const Elevate& elevate) { return install_update(target_of(bundle), archive, elevate); },
            row.change);
        ASSERT_FALSE(outcome.argv.empty()) << outcome.outcome;
        EXPECT_EQ(outcome.outcome, row.installed ? "ok" : "Failed to move the new app into place")
            << outcome.helper.messages;
        EXPECT_EQ(contents(bundle), row.installed ? fresh : old);
        EXPECT_EQ(working_folders(dir.path()), std::vector<std::string>{});
    }
}
