// Installing over a bundle whose folder the user may not write: a real unprivileged user, real sudo -n as the
// elevation program (a sudoers drop-in grants the bundles' installation helper to one test user and not to
// another), the whole command path through the bridge, and the real helper in each bundle. Needs root to
// create the users and the test build's key, which the helper trusts; skipped otherwise.
#include "platform/posix/Posix.h"
#include "updater/HelperSupport.h"
#include "updater/UpdaterHarness.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/install/Install.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

namespace {

constexpr const char* granted_user = "quorbel-test";
constexpr const char* denied_user = "quorbel-test-denied";
constexpr const char* dropin = "/etc/sudoers.d/quorbel-test";

// Runs the helper with sudo -n and records on which thread it ran. Tests may sabotage the installation just
// before the helper runs.
class ElevatingPlatform : public RecordingPlatform {
  public:
    std::thread::id elevated_on;
    int elevations = 0;
    std::function<void()> before_elevation;
    std::string program = "sudo -n";

  protected:
    Result<> run_elevated_impl(const std::vector<std::string>& argv) override {
        elevated_on = std::this_thread::get_id();
        ++elevations;
        if (before_elevation)
            before_elevation();
        return posix::run_elevated(program, argv);
    }
};

std::vector<std::string> working_dirs_of(uid_t uid) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        struct stat st;
        if (entry.path().filename().string().starts_with("orvix_") && lstat(entry.path().c_str(), &st) == 0 &&
            st.st_uid == uid)
            found.push_back(entry.path());
    }
    return found;
}

class Elevation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || shell("command -v sudo >/dev/null && command -v useradd >/dev/null") != 0 ||
            helper_unavailable())
            return;
        for (const char* user : {granted_user, denied_user})
            shell(std::string("id -u ") + user +
                  " >/dev/null 2>&1 || useradd --system --no-create-home --shell "
                  "/usr/sbin/nologin " +
                  user);
        // The helper of every bundle these tests make, and nothing else: a wildcard stands for any name
        // without a slash, so the bundles' odd names need no quoting here.
        auto helpers = fs::temp_directory_path() / "quorbel-test-*" / "locked" / "*" / "quorbel-install";
        write_text(std::string(dropin) + ".new",
                   std::string(granted_user) + " ALL=(root) NOPASSWD: " + helpers.string() + "\n");
        if (shell(std::string("chmod 0440 ") + dropin + ".new && visudo -cqf " + dropin + ".new && mv " +
                  dropin + ".new " + dropin) != 0)
            return;
        server = new TestServer;
        // The key the helper's compiled-in configuration trusts.
        const auto& key = test_signing_key();
        pubkey = key.pubkey();
        archive = make_tar_gz(released({dir_entry("B/"), file_entry("B/quorbel", "new program", 0755),
                                        file_entry("B/quorbel-install", helper_bytes(), 0755),
                                        file_entry("B/.bundle-identifier", "app.quorbel.desktop\n")}));
        server->put("app.tar.gz", archive);
        server->put("latest.json", json{{"version", "0.2.0"},
                                        {"url", server->url("/files/app.tar.gz")},
                                        {"signature", key.sign(archive)}}
                                       .dump());
        // The test users read the CA file of the test server.
        for (auto p = fs::path(server->ca_file()).parent_path(); p != fs::temp_directory_path();
             p = p.parent_path())
            chmod(p.c_str(), 0755);
        ready = true;
    }
    static void TearDownTestSuite() {
        unlink(dropin);
        delete server;
    }

    void SetUp() override {
        if (!ready)
            GTEST_SKIP()
                << "needs root, sudo, useradd and the test build's key to run as an unprivileged user "
                   "with sudo -n";
        chmod(dir.path().c_str(), 0755);
        fs::create_directories(locked);
        chmod(locked.c_str(), 0755);
    }

    // Checks and installs as `user` in a child process; the outcome of download_and_install.
    std::string install_as(const char* user, const fs::path& bundle, std::function<void()> sabotage = {}) {
        passwd* pw = getpwnam(user);
        if (!pw)
            return "<no such user>";
        int fds[2];
        if (pipe(fds) != 0)
            return "<no pipe>";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string outcome_text;
            // The helper inherits this working directory: a path taken for a command would stay in the test's
            // folder.
            if (chdir(dir.path().c_str()) != 0) {
                outcome_text = "<cannot enter the test folder>";
            } else if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
                outcome_text = "<cannot drop privileges>";
            } else {
                UpdaterHarness<ElevatingPlatform> h(
                    UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
                h.platform.before_elevation = sabotage;
                h.platform.program = elevation_program;
                auto init = h.initialize(
                    json{{"endpoints", {server->url("/files/latest.json")}}, {"pubkey", pubkey}});
                auto check = h.call("plugin:updater|check");
                if (!init || !check || !check->ok) {
                    outcome_text = "<check failed: " + (init ? outcome(check) : init.error()) + ">";
                } else {
                    auto rid = json::parse(check->body)["rid"];
                    outcome_text = outcome(h.call("plugin:updater|download_and_install",
                                                  {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}));
                    if (h.platform.elevations != 1 || h.platform.elevated_on != std::this_thread::get_id())
                        outcome_text += " <not elevated once on the main thread>";
                }
            }
            auto written = write(fds[1], outcome_text.data(), outcome_text.size());
            (void)written;
            _exit(0);
        }
        close(fds[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return text;
    }

    // A release bundle as an administrator installed it: root's, with the helper beside the program.
    fs::path old_bundle(const std::string& name) {
        auto bundle = locked / name;
        fs::create_directories(bundle);
        write_text(bundle / "quorbel", "old program");
        write_text(bundle / ".bundle-identifier", "app.quorbel.desktop\n");
        add_helper(bundle);
        write_text(
            bundle / ".bundle-release",
            release_file({".bundle-identifier", ".bundle-release", "quorbel", "quorbel-install"}, "0.1.10"));
        return bundle;
    }

    static inline bool ready = false;
    static inline TestServer* server;
    static inline std::string archive;
    static inline std::string pubkey; // read here: the test users may not read the key folder
    TempDir dir;
    fs::path locked = dir / "locked";
    std::string elevation_program = "sudo -n";
};

// Every entry of the tree and whether each belongs to `uid`.
bool owned_by(const fs::path& root, uid_t uid) {
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || st.st_uid != uid)
        return false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (lstat(entry.path().c_str(), &st) != 0 || st.st_uid != uid)
            return false;
    }
    return true;
}

} // namespace

TEST_F(Elevation, GrantedReplacesTheBundleEvenWithQuotesInItsPath) {
    for (std::string name : {"Quo'rBel", "Quo\"r\\Bel $(x)"}) {
        auto bundle = old_bundle(name);
        EXPECT_EQ(install_as(granted_user, bundle), "ok: null") << name;
        EXPECT_EQ(read_text(bundle / "quorbel"), "new program") << name;
        // The new bundle belongs to the old one's owner (root here), not to the user who unpacked it.
        EXPECT_TRUE(owned_by(bundle, 0)) << name;
        EXPECT_EQ(fs::status(bundle / "quorbel").permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
        for (const auto& entry : fs::directory_iterator(locked))
            EXPECT_FALSE(entry.path().filename().string().starts_with("orvix_")) << entry.path();
        EXPECT_TRUE(working_dirs_of(getpwnam(granted_user)->pw_uid).empty());
    }
}

TEST_F(Elevation, RefusedLeavesTheBundleAlone) {
    auto bundle = old_bundle("QuorBel");
    EXPECT_EQ(install_as(denied_user, bundle), "Failed to move the new app into place");
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    EXPECT_TRUE(working_dirs_of(getpwnam(denied_user)->pw_uid).empty());
}

TEST_F(Elevation, MissingElevationProgramLeavesTheBundleAlone) {
    auto bundle = old_bundle("QuorBel");
    elevation_program = "quorbel-no-such-elevation-program";
    EXPECT_EQ(install_as(granted_user, bundle), "Failed to move the new app into place");
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    EXPECT_TRUE(working_dirs_of(getpwnam(granted_user)->pw_uid).empty());
}

TEST_F(Elevation, BundleOnAnotherFileSystemThanTheTempFolder) {
    // The bundle's folder is a small tmpfs of its own; the user unpacks in the temp folder, root copies
    // across.
    if (shell("mount -t tmpfs -o size=16m,mode=0755 quorbel-test '" + locked.string() + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path at;
        ~Unmount() { shell("umount '" + at.string() + "'"); }
    } unmount{locked};
    auto bundle = old_bundle("QuorBel");
    EXPECT_EQ(install_as(granted_user, bundle), "ok: null");
    EXPECT_EQ(read_text(bundle / "quorbel"), "new program");
    EXPECT_TRUE(owned_by(bundle, 0));
    // Beside it only the old bundle, kept, and its record.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(locked))
        beside.push_back(entry.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside,
              (std::vector<std::string>{".QuorBel-previous-0.1.10", ".QuorBel-previous.record", "QuorBel"}));
    EXPECT_TRUE(working_dirs_of(getpwnam(granted_user)->pw_uid).empty());
}

TEST_F(Elevation, FailedMoveInPutsTheOldBundleBack) {
    auto bundle = old_bundle("QuorBel");
    uid_t uid = getpwnam(granted_user)->pw_uid;
    // What the user unpacked and handed over disappears before the helper runs, so it cannot install.
    auto sabotage = [uid] {
        for (const auto& path : working_dirs_of(uid)) {
            if (fs::path(path).filename().string().starts_with("orvix_updated_app"))
                fs::remove_all(path);
        }
    };
    EXPECT_EQ(install_as(granted_user, bundle, sabotage), "Failed to move the new app into place");
    EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(locked))
        beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"QuorBel"});
}

TEST(RunElevated, SplitsTheProgramAndReportsTheStatus) {
    TempDir dir;
    auto marker = dir / "it's \"here\" $(x)";
    EXPECT_TRUE(
        posix::run_elevated("env QUORBEL_MARK=1", {"sh", "-c", "test \"$QUORBEL_MARK\" = 1 && touch \"$1\"",
                                                   "sh", marker.string()}));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(posix::run_elevated("env", {"sh", "-c", "exit 3"}).error(), "`env` exited with status 3");
    EXPECT_EQ(posix::run_elevated("  ", {"true"}).error(), "no elevation program is set");
    EXPECT_EQ(posix::run_elevated("env", {}).error(), "no program to run with administrator rights");
    EXPECT_FALSE(posix::run_elevated("quorbel-no-such-program", {"true"}));
}
