// An installation killed (SIGKILL) before each of its file-system steps, on every path: the atomic exchange,
// the two-step swap and the privileged command. Afterwards the bundle path holds the complete old or the
// complete new bundle, byte for byte, and the next start leaves no working folder behind.
#include "updater/DeltaSupport.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/install/Extract.h"
#include "updater/install/Install.h"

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

// How the new bundle comes: unpacked from the archive, or built from the old one and a delta.
enum class Way { Archive, Delta };

// The bundle as a finished installation leaves it, made once in a folder of its own; its entries owned by
// `uid`:`gid` when given.
std::map<std::string, std::string> new_bundle(std::optional<std::pair<uid_t, gid_t>> owner = {}) {
    TempDir dir;
    EXPECT_TRUE(extract_archive(bytes_of(update_archive), dir.path()));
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
    auto archive = verified(update_archive);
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

const char* name_of(InstallStep step) {
    switch (step) {
    case InstallStep::CreateWorkingFolder:
        return "create working folder";
    case InstallStep::Unpack:
        return "unpack";
    case InstallStep::Flush:
        return "flush";
    case InstallStep::Exchange:
        return "exchange";
    case InstallStep::MoveAside:
        return "move aside";
    case InstallStep::MoveIn:
        return "move in";
    case InstallStep::PersistSwap:
        return "persist the swap";
    case InstallStep::RemoveOld:
        return "remove the old bundle";
    }
    return "?";
}

} // namespace

// Also as a user (root passes every permission check) with a read-only bundle folder, which the two-step swap
// must move aside and the next start must put back or remove.
TEST(KillDuringInstall, AtEveryStepOfTheExchangeAndTheTwoStepSwap) {
    using S = InstallStep;
    const std::vector<InstallStep> exchange_steps = {
        S::CreateWorkingFolder, S::Unpack, S::Flush, S::Exchange, S::PersistSwap, S::RemoveOld};
    const std::vector<InstallStep> two_steps = {
        S::CreateWorkingFolder, S::Unpack, S::Flush, S::MoveAside, S::MoveIn, S::PersistSwap, S::RemoveOld};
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
    for (auto way : {Way::Archive, Way::Delta})
        for (const auto& [exchange, as_user, steps] : paths) {
            auto fresh = as_user ? new_bundle(std::pair(test_user(), test_user())) : new_bundle();
            bool swapped = false;
            for (auto step : steps) {
                SCOPED_TRACE(std::string(way == Way::Delta ? "by delta, " : "") +
                             (exchange ? "exchange" : "two steps") + (as_user ? ", as a user" : "") +
                             ", killed before: " + name_of(step));
                TempDir dir;
                auto bundle = old_bundle(dir.path());
                if (as_user) {
                    give_to_test_user(dir.path());
                    chmod(bundle.c_str(), 0555);
                }
                auto old = contents(bundle);
                auto killed = install_killed_at(target_of(bundle), exchange, as_user, step, way);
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
                    clean_interrupted_installs(target_of(bundle));
                    return std::string();
                };
                EXPECT_EQ(as_user ? as_test_user(next_start).messages : next_start(), "");
                EXPECT_EQ(working_folders(dir.path()), std::vector<std::string>{});
                EXPECT_EQ(contents(bundle), swapped ? fresh : old);
            }
        }
}

TEST(KillDuringInstall, AtEveryStepOfThePrivilegedCommand) {
    // The command runs as this user here (as root under the test command, so that the owner change to another
    // user is real); what matters is that a kill between its steps never leaves a half-copied bundle.
    bool root = geteuid() == 0;
    uid_t owner = root ? 1234 : getuid();
    gid_t group = root ? 1234 : getgid();
    // A finished privileged installation gives every entry the old bundle's owner.
    auto fresh = new_bundle(std::pair(owner, group));
    for (bool exchange : {true, false}) {
        for (int step = 1; step <= 9; ++step) {
            SCOPED_TRACE(std::string(exchange ? "exchange" : "two renames") + ", killed before step " +
                         std::to_string(step));
            TempDir dir;
            auto bundle = old_bundle(dir.path());
            if (root) {
                ASSERT_EQ(shell("chown -R 1234:1234 '" + bundle.string() + "'"), 0);
            }
            auto old = contents(bundle);
            // The user's unpacked tree, in a folder of its own (the temp folder, in real use).
            auto extracted = dir / "unpacked";
            fs::create_directories(extracted);
            ASSERT_TRUE(extract_archive(bytes_of(update_archive), extracted));
            chmod(extracted.c_str(), 0755);
            if (root) {
                ASSERT_EQ(shell("chown -R 4321:4321 '" + extracted.string() + "'"), 0);
            }

            ElevatedInstall install{bundle, extracted,  dir / "orvix_updated_appKiLL01",
                                    owner,  group,      exchange,
                                    {},     identifier, getuid()};
            install.step_hook = [step](int at) {
                return at == step ? std::string("kill -KILL $$") : std::string();
            };
            int status =
                shell("/bin/sh -c " + shell_quote(elevated_install_command(install)) + " 2>/dev/null");
            // With the exchange, the step between two renames never comes.
            bool completed = step == 9 || (exchange && step == 7);
            EXPECT_EQ(status == 0, completed) << status;

            auto now = contents(bundle);
            if (!exchange && step == 8) {
                // Past the exchange, or past both renames: the new bundle, owned by the old owner.
                EXPECT_EQ(now, fresh);
            } else if (!exchange && step == 7) {
                // Between the two renames the path stands empty and the old bundle is whole in the working
                // folder.
                EXPECT_TRUE(now.empty());
                EXPECT_EQ(contents(dir / "orvix_updated_appKiLL01/old"), old);
            } else {
                EXPECT_EQ(now, step >= 7 ? fresh : old);
            }

            // The next privileged command removes what the killed one left, puts the old bundle back if need
            // be, and installs.
            install.working = (dir / "orvix_updated_appNeXT02").string();
            install.step_hook = {};
            EXPECT_EQ(shell("/bin/sh -c " + shell_quote(elevated_install_command(install))), 0);
            EXPECT_EQ(contents(bundle), fresh);
            EXPECT_EQ(working_folders(dir.path()), std::vector<std::string>{});
        }
    }
}
